import { describe, expect, it } from "vitest";
import { accountAdaptor, memorySession } from "../src/account/adaptor";
import { AccountChanged } from "../src/account/types";
import { BookQuery } from "../src/account/book";
import { demoBook } from "../src/demo/account";
import { recoverErrorKey } from "../src/account/BookScreens";
import { backEnd, later } from "./fakes";

const OWNER = "0123456789abcdef0123456789abcdef-1";
const ME = { name: "Anna", email: "anna@example.org" };

function book(answers: Record<string, unknown>, service: unknown = true) {
  const b = backEnd({ book_open: { ok: true, owner: OWNER, me: ME }, book_load: { ok: true, version: 3, book: { computers: [] } }, ...answers }, service);
  const a = accountAdaptor({
    invoke: b.invoke,
    hasService: () => b.invoke("auth_config"),
    fallback: { book: demoBook((v) => Promise.resolve(v), true) },
    session: memorySession(),
    lang: () => "en",
  });
  const bookCmds = () => b.cmds().filter((c) => c !== "auth_config");
  return { a, b, bookCmds };
}

describe("address book: the shared open sequence", () => {
  // An unlocked book, once loaded, asks for the event stream.
  it.each([
    ["no book yet: set up, then load", { state: "setup" }, ["book_open", "book_status", "book_setup", "book_load", "book_watch"], "unlocked"],
    ["open without a recovery key: a new one first", { state: "unlocked", recovery: false }, ["book_open", "book_status", "book_new_recovery", "book_load", "book_watch"], "unlocked"],
    ["open with its recovery key: loaded", { state: "unlocked", recovery: true }, ["book_open", "book_status", "book_load", "book_watch"], "unlocked"],
    ["waiting for another device: locked with its code", { state: "locked", code: "000 007", recovery: true }, ["book_open", "book_status"], "locked"],
  ])("%s", async (_name, status, cmds, state) => {
    const { a, b, bookCmds } = book({ book_status: { ok: true, ...status }, book_setup: { ok: true }, book_new_recovery: { ok: true } });
    const s = await a.book.state();
    expect(bookCmds()).toEqual(cmds);
    expect(s.state).toBe(state);
    if (s.state === "unlocked") expect(s).toMatchObject({ recovery: true, version: 3 });
    if (s.state === "locked") expect(s.code).toBe("000 007");
    // Every command after the open carries the owner text the open handed out.
    for (const [cmd, args] of b.calls.slice(1)) if (cmd !== "book_open" && cmd !== "auth_config") expect(args).toEqual({ owner: OWNER });
    // The open is reused.
    await a.book.state();
    expect(bookCmds()).toEqual(cmds);
  });

  it("nobody signed in: the book is absent", async () => {
    const { a } = book({ book_open: { ok: true, owner: OWNER, me: null } });
    expect(await a.book.state()).toEqual({ state: "absent" });
  });

  it("a failed open is forgotten and runs again; an open without owner fails", async () => {
    let n = 0;
    const { a, bookCmds } = book({
      book_open: () => (++n === 1 ? { ok: true, owner: "", me: ME } : { ok: true, owner: OWNER, me: ME }),
      book_status: () => (n === 2 ? { ok: false, error: "network" } : { ok: true, state: "unlocked", recovery: true }),
    });
    await expect(a.book.state()).rejects.toThrow("missing native book owner");
    await expect(a.book.state()).rejects.toMatchObject({ answer: { ok: false, error: "network" } });
    expect((await a.book.state()).state).toBe("unlocked");
    expect(bookCmds().filter((c) => c === "book_open")).toHaveLength(3);
  });

  it("an account change during the open throws it away", async () => {
    const status = later<unknown>();
    const { a } = book({ book_status: () => status.promise, auth_sign_out: { ok: true } });
    const opening = a.book.state();
    await new Promise((r) => setTimeout(r, 0));
    await a.signOut();
    status.resolve({ ok: true, state: "unlocked", recovery: true });
    await expect(opening).rejects.toBeInstanceOf(AccountChanged);
  });
});

describe("address book: recovery and the recovery key", () => {
  it("recover sends the code as typed with the owner, then opens the book anew", async () => {
    let locked = true;
    const { a, b, bookCmds } = book({
      book_status: () => (locked ? { ok: true, state: "locked", code: "123 456", recovery: true } : { ok: true, state: "unlocked", recovery: true }),
      book_recover: () => ((locked = false), { ok: true }),
    });
    expect((await a.book.state()).state).toBe("locked");
    expect(await a.book.recover(" abcd-efgh ")).toEqual({ ok: true });
    expect(b.calls.find((c) => c[0] === "book_recover")?.[1]).toEqual({ key: " abcd-efgh ", owner: OWNER });
    expect((await a.book.state()).state).toBe("unlocked");
    expect(bookCmds().filter((c) => c === "book_open")).toHaveLength(2);
  });

  it("an unauthorized answer for the same owner makes the next access open again", async () => {
    const { a, bookCmds } = book({
      book_status: { ok: true, state: "locked", code: "123 456", recovery: true },
      book_recover: { ok: false, error: "unauthorized" },
    });
    expect(await a.book.recover("x")).toEqual({ ok: false, error: "unauthorized" });
    await a.book.state();
    expect(bookCmds().filter((c) => c === "book_open")).toHaveLength(2);
  });

  it("the recovery key: asked only while open, checked, saved with the shown key", async () => {
    let handoff: unknown = "ABCD-EFGH-IJKL-MNOP-QRST-UVWX-YZ";
    let state = "locked";
    const { a, b } = book({
      book_status: () => ({ ok: true, state, code: "123 456", recovery: true }),
      book_recovery_key: () => ({ ok: true, recoveryKey: handoff }),
      book_recovery_key_saved: () => ((handoff = null), { ok: true }),
    });
    expect(await a.book.recoveryKey()).toBeNull();
    expect(b.cmds()).not.toContain("book_recovery_key");
    await expect(a.book.recoveryKeySaved("ABCD")).rejects.toThrow("missing recovery generation");
    a.book.forget();
    state = "unlocked";
    const q = new BookQuery(a.book);
    await q.fetch();
    expect(q.get()).toMatchObject({ status: "ok", recoveryKey: "ABCD-EFGH-IJKL-MNOP-QRST-UVWX-YZ" });
    await expect(a.book.recoveryKeySaved("")).rejects.toThrow("missing recovery generation");
    await q.saved("ABCD-EFGH-IJKL-MNOP-QRST-UVWX-YZ");
    expect(b.calls.find((c) => c[0] === "book_recovery_key_saved")?.[1]).toEqual({ key: "ABCD-EFGH-IJKL-MNOP-QRST-UVWX-YZ", owner: OWNER });
    expect(q.get().recoveryKey).toBeNull();
    handoff = 42;
    await expect(a.book.recoveryKey()).rejects.toThrow("invalid recovery handoff");
    await q.fetchRecoveryKey();
    expect(q.get()).toMatchObject({ recoveryKey: null, recoveryFailed: true });
  });

  it("without an account service the offline book answers and nothing is sent", async () => {
    const { a, bookCmds } = book({}, false);
    expect((await a.book.state()).state).toBe("locked");
    expect(await a.book.recover("short")).toEqual({ ok: false, error: "invalid-code" });
    expect(await a.book.recover("ABCD-EFGH-IJKL-MNOP-QRST-UVWX-YZ")).toEqual({ ok: true });
    expect((await a.book.state()).state).toBe("unlocked");
    expect(bookCmds()).toEqual([]);
  });

  it.each([
    ["invalid-code", "book.error.invalid-code"],
    ["rate-limited", "book.error.rate-limited"],
    ["damaged", "book.error.damaged"],
    ["unauthorized", "book.error.network"],
    ["busy", "book.error.network"],
  ])("the recovery dialog shows %s as %s", (code, key) => expect(recoverErrorKey(code)).toBe(key));
});
