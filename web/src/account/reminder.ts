// The two-factor reminder's deferral: one local entry per account, the moment until which the
// reminder stays quiet.
export const REMINDER_PREFIX = "tervane:totp-later:";
export const REMINDER_DELAY_MS = 604_800_000; // seven days

export const reminderKey = (email: string) => REMINDER_PREFIX + encodeURIComponent(email.trim().toLowerCase());

export function deferTwoFactorReminder(storage: Pick<Storage, "setItem">, email: string, now: number) {
  if (!email.trim()) return;
  try {
    storage.setItem(reminderKey(email), String(now + REMINDER_DELAY_MS));
  } catch {
    return; // storage refused: the reminder simply shows again
  }
  if (typeof window !== "undefined") window.dispatchEvent(new Event("tervane-totp-reminder"));
}

// Only an account known to have no authenticator is reminded, so only such an account is deferred.
export function deferFor(storage: Pick<Storage, "setItem">, me: { email?: string; totp_enabled?: boolean } | null, now: number) {
  if (me?.email && me.totp_enabled === false) deferTwoFactorReminder(storage, me.email, now);
}
