// What the account adaptor and its stores (the book, its save queue, the pictures, presence, this
// computer's own entry) share: the shape of a command's outcome and the errors they raise. It sits
// below all of them, so the adaptor builds on its stores and no store reaches back up into it.

// The outcome objects of the account commands: {"ok": true, ...} or {"ok": false, "error": code, ...}.
export type AccountResult = { ok: boolean; error?: string; [key: string]: unknown };

export class AccountChanged extends Error {
  constructor() {
    super("account changed");
  }
}

// The text of a rejection: the shell rejects with the command's text, other code with an Error.
export function rejectionText(e: unknown): string {
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message;
  return String(e);
}
