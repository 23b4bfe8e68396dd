// The rules of the account page's security dialogs and the two-factor reminder, apart from the screens
// so they can be tested without a browser; and the profile query the page and the dialogs share.
import type { Me } from "./adaptor";
import { reminderKey } from "./reminder";

// Turning the authenticator off is offered only when the account says, without doubt, that it has one
// and may remove it here.
export function canDisableTotp(me: Me | null | undefined, adaptorOffersDisable = true): boolean {
  return !!me?.email && me.totp_enabled === true && me.can_disable_totp === true && adaptorOffersDisable;
}

export interface ProfileState {
  data: Me | null;
  status: "loading" | "failed" | "ok";
  // A read is running.
  fetching: boolean;
  message?: string;
}

// The profile as the front end last read it. A newer read or a written value voids a running read.
export class ProfileQuery {
  private state: ProfileState;
  private listeners = new Set<() => void>();
  private ticket = 0;

  constructor(private readonly read: () => Promise<Me | null>, initial?: Me | null) {
    this.state = initial ? { data: initial, status: "ok", fetching: false } : { data: null, status: "loading", fetching: false };
  }
  get = (): ProfileState => this.state;
  subscribe = (l: () => void): (() => void) => {
    this.listeners.add(l);
    return () => void this.listeners.delete(l);
  };
  private set(patch: Partial<ProfileState>) {
    this.state = { ...this.state, ...patch };
    for (const l of this.listeners) l();
  }
  fetch(): Promise<void> {
    const mine = ++this.ticket;
    this.set({ fetching: true, status: this.state.status === "failed" ? "loading" : this.state.status });
    return this.read().then(
      (me) => {
        if (mine === this.ticket) this.set({ data: me, status: "ok", fetching: false, message: undefined });
      },
      (e: unknown) => {
        if (mine === this.ticket) this.set({ status: "failed", fetching: false, message: String(e) });
      },
    );
  }
  cancel() {
    this.ticket++;
    if (this.state.fetching) this.set({ fetching: false, status: this.state.status === "loading" && this.state.data ? "ok" : this.state.status });
  }
  put(me: Me | null) {
    this.ticket++;
    this.set({ data: me, status: "ok", fetching: false, message: undefined });
  }
  fail(message: string) {
    this.ticket++;
    this.set({ status: "failed", fetching: false, message });
  }
}

// Whether the disable form may be used now: the account may remove the authenticator both by the
// profile the dialog opened with and by a fresh, finished, successful read of the same account.
export function disableAvailable(unsupported: boolean, dialogProfile: Me | null, query: ProfileState, adaptorOffersDisable = true): boolean {
  return (
    !unsupported &&
    canDisableTotp(dialogProfile, adaptorOffersDisable) &&
    query.status === "ok" &&
    !query.fetching &&
    query.data?.email === dialogProfile?.email &&
    canDisableTotp(query.data, adaptorOffersDisable)
  );
}

// An authenticator code is six digits; a backup code anything but blanks.
export const secondFactorReady = (code: string, backup: boolean) => (backup ? code.trim() !== "" : /^\d{6}$/.test(code));

export function disableCanSubmit(f: { available: boolean; busy: boolean; password: string; code: string; backup: boolean }): boolean {
  return f.available && !f.busy && f.password !== "" && secondFactorReady(f.code, f.backup);
}

// Deletion asks for a second factor only when the account may have one.
export const deletionNeedsCode = (me: Me | null | undefined) => me?.totp_enabled !== false;

export function deleteCanSubmit(f: { me: Me | null | undefined; busy: boolean; password: string; code: string; backup: boolean }): boolean {
  return !f.busy && f.password !== "" && (!deletionNeedsCode(f.me) || secondFactorReady(f.code, f.backup));
}

// The stored deferral has run out (or cannot be read, or was never written).
export function reminderDue(storage: Pick<Storage, "getItem">, email: string, now: number): boolean {
  let raw: string | null;
  try {
    raw = storage.getItem(reminderKey(email));
  } catch {
    return true;
  }
  if (raw === null) return true;
  const until = Number(raw);
  return !Number.isFinite(until) || until <= now;
}

export function reminderShown(f: {
  query: ProfileState;
  due: boolean;
  dismissedHere: boolean;
  onAccountPage: boolean;
  enableOpenFromBanner: boolean;
}): boolean {
  const me = f.query.data;
  return (
    f.query.status !== "failed" &&
    !!me?.email &&
    me.totp_enabled === false &&
    f.due &&
    !f.dismissedHere &&
    !f.onAccountPage &&
    !f.enableOpenFromBanner
  );
}
