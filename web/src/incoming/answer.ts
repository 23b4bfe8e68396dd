// Sends an answer to `engine_answer` and, once it went through, writes the declines, blocks and
// reports into this computer's security history. Both request surfaces answer through here.
import { logLocalSecurityEvent } from "../account/Activity";
import { invoke } from "../shell/bridge";
import { answerArgs, historyEntries, hostSecurityEntry, missedEntry, type Answer, type HistoryEntry, type IncomingRequest } from "./request";

export async function sendAnswer(r: IncomingRequest, a: Answer): Promise<void> {
  await invoke("engine_answer", answerArgs(r, a));
  recordAnswer(r, a);
}

// The security history's entries of an answer that went through.
export function recordAnswer(r: IncomingRequest, a: Answer): void {
  historyEntries(r, a).forEach((e) => record(e));
}

// A request that ran out of time with nobody answering it.
export const recordMissed = (r: IncomingRequest): void => record(missedEntry(r));

// Raised on the window when the host turned away a password login because the stored password could
// not be read.
export const PASSWORD_LOCKED_TRIED = "quil-password-locked-tried";

// What the host reported for the security history ("engine-security").
// What it turned away is counted on the last entry of the same key: a viewer that keeps trying makes
// one row, and all of them together a bounded number. A password that could not be read because the
// password storage is locked is also told to the person, who can unlock it.
export function recordHostSecurity(payload: unknown): void {
  const e = hostSecurityEntry(payload);
  if (!e) return;
  record(e, e.kind !== "password_session");
  if (e.kind === "password_locked") window.dispatchEvent(new Event(PASSWORD_LOCKED_TRIED));
}

function record(e: HistoryEntry, counted = false): void {
  logLocalSecurityEvent(
    {
      kind: e.kind,
      subject: e.subject || null,
      address: e.address ?? null,
      count: null,
      first_contact: e.first_contact === true,
      ...(e.from ? { from: e.from } : {}),
      ...(e.from_unverified ? { from_unverified: e.from_unverified } : {}),
      ...(e.key ? { key: e.key } : {}),
      ...(e.self_named ? { self_named: true as const } : {}),
    },
    { counted },
  );
}
