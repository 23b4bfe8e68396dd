import { describe, expect, it } from "vitest";
import { accountAdaptor, avatarLetters, memorySession, shownName, type AdaptorDeps, type Me } from "../src/account/adaptor";
import { retryStorage } from "../src/account/storage";
import { backEnd, later } from "./fakes";

const anna: Me = { name: "Anna", email: "anna@example.org", address_book: "book-1" };

function adaptor(answers: Record<string, unknown>, extra: Partial<AdaptorDeps> = {}, service: unknown = true) {
  const b = backEnd(answers, service);
  const session = memorySession(anna);
  const a = accountAdaptor({ invoke: b.invoke, hasService: () => b.invoke("auth_config"), fallback: {}, session, lang: () => "ru", ...extra });
  return { a, b, session };
}

describe("the person's name on screen", () => {
  it.each([
    [{ name: "Anna", initials: "AP" }, "Anna", "AP"],
    [{ name: "Ёлка", initials: "" }, "Ёлка", "Ё"],
    // No name set: the e-mail address, never a name made up for the person.
    [{ name: "" }, "vm@example.test", "V"],
    [{ name: "  ", initials: " " }, "vm@example.test", "V"],
    [{ name: "𝒜nna" }, "𝒜nna", "𝒜"],
  ])("%j shows as %j with %j", (me, name, letters) => {
    const who = { email: "vm@example.test", ...me } as Me;
    expect([shownName(who), avatarLetters(who)]).toEqual([name, letters]);
  });
});

describe("account adaptor: the service gate", () => {
  it("asks auth_config once; a rejected check runs the demonstration", async () => {
    const { a, b } = adaptor({ auth_sign_in: { ok: true, challenge: "c" } });
    await a.signIn({ email: "e", password: "p" });
    await a.signIn({ email: "e", password: "p" });
    expect(b.cmds()).toEqual(["auth_config", "auth_sign_in", "auth_sign_in"]);

    const offline = accountAdaptor({
      invoke: b.invoke,
      hasService: () => Promise.reject(new Error("no back end")),
      fallback: { signIn: async () => ({ ok: true, demo: true }) },
      session: memorySession(),
      lang: () => "en",
    });
    expect(await offline.signIn({ email: "e", password: "p" })).toEqual({ ok: true, demo: true });
    expect(await offline.resetPassword("e")).toEqual({ ok: false, error: "unavailable" });
    expect(b.cmds().filter((c) => c === "auth_sign_in")).toHaveLength(2);
  });

  it("sends each command the arguments it takes", async () => {
    const { a, b } = adaptor({ auth_sign_up: { ok: true }, auth_verify: { ok: false, error: "invalid-code" }, auth_finish_sign_up: { ok: false } });
    await a.signUp({ email: "e", password: "p", consents: { terms: true, personalData: false } });
    await a.verifySignIn({ challenge: "c", code: "123456", backup: "yes" });
    await a.finishSignUp("pend");
    expect(b.calls.slice(1)).toEqual([
      ["auth_sign_up", { email: "e", password: "p", terms: true, personalData: false, lang: "ru" }],
      ["auth_verify", { challenge: "c", code: "123456", backup: true }],
      ["auth_finish_sign_up", { pending: "pend", skipTotp: false }],
    ]);
  });
});

describe("account adaptor: results after the account changed", () => {
  it("drops a verification that ends after a sign-out started", async () => {
    const verify = later<unknown>();
    const { a, session } = adaptor({ auth_verify: () => verify.promise, auth_sign_out: null });
    session.setSession(null, "empty");
    const pending = a.verifySignIn({ challenge: "c", code: "1" });
    await Promise.resolve();
    await a.signOut();
    verify.resolve({ ok: true, me: anna });
    await expect(pending).rejects.toThrow("account changed");
    expect(session.profile()).toBeNull();
  });

  it("signs out with ok whatever the server did, and throws only when the command is refused", async () => {
    const { a, session } = adaptor({ auth_sign_out: null });
    expect(await a.signOut()).toEqual({ ok: true });
    expect(session.profile()).toBeNull();

    const gated = adaptor({ auth_sign_out: () => Promise.reject("temporary_identity_busy") });
    await expect(gated.a.signOut()).rejects.toBe("temporary_identity_busy");
    expect(gated.session.profile()).toEqual(anna);
  });

  it.each([
    ["busy", "network"],
    ["rate-limited", "rate-limited"],
    ["invalid-credentials", "invalid-credentials"],
    ["conflict", "network"],
  ])("account deletion answering %s reaches the screen as %s", async (error, shown) => {
    const { a, session } = adaptor({ account_delete: { ok: false, error, retryAfterS: 5 } });
    expect(await a.deleteAccount({ password: "p", code: "1" })).toEqual({ ok: false, error: shown, retryAfterS: 5 });
    expect(session.profile()).toEqual(anna);
  });

  it("keeps the address book when the profile read names the same person, replaces it otherwise", async () => {
    const same = adaptor({ auth_me: { name: "Anna P.", email: "anna@example.org", address_book: "server" } });
    expect(await same.a.api.me()).toEqual({ name: "Anna P.", email: "anna@example.org", address_book: "book-1" });
    expect(same.session.profile()?.name).toBe("Anna P.");

    const other = adaptor({ auth_me: { name: "Boris", email: "boris@example.org" } });
    expect(await other.a.api.me()).toEqual({ name: "Boris", email: "boris@example.org" });
    expect(other.session.book).toBe("empty");

    const gone = adaptor({ auth_me: null });
    expect(await gone.a.api.me()).toBeNull();
    expect(gone.session.profile()).toBeNull();
  });

  it("throws account changed from a profile read that a sign-out overtook", async () => {
    const me = later<unknown>();
    const { a, session } = adaptor({ auth_me: () => me.promise, auth_sign_out: null });
    const read = a.api.me();
    await Promise.resolve();
    await a.signOut();
    me.resolve(anna);
    await expect(read).rejects.toThrow("account changed");
    expect(session.profile()).toBeNull();
  });
});

describe("account adaptor: second factor removal", () => {
  it.each([
    [{ ok: true }, { ok: true }],
    [{ ok: false, error: "invalid-code" }, { ok: false, error: "invalid-code" }],
    [{ ok: false, error: "totp-management-disabled" }, { ok: false, error: "totp-management-disabled" }],
    [{ ok: false, error: "damaged" }, { ok: false, error: "unavailable" }],
  ])("%j → %j", async (answer, shown) => {
    const { a } = adaptor({ auth_totp_disable: answer });
    expect(await a.disableTotp({ code: "1" })).toEqual(shown);
  });

  it("a refused call is unavailable, or unauthorized once the account moved", async () => {
    const { a } = adaptor({ auth_totp_disable: () => Promise.reject("network") });
    expect(await a.disableTotp({})).toEqual({ ok: false, error: "unavailable" });

    const slow = later<unknown>();
    const moved = adaptor({ auth_totp_disable: () => slow.promise, auth_sign_out: null });
    const pending = moved.a.disableTotp({});
    await new Promise((r) => setTimeout(r));
    await moved.a.signOut();
    slow.reject("network");
    expect(await pending).toEqual({ ok: false, error: "unauthorized" });
  });
});

describe("account adaptor: QR sign-in", () => {
  it.each([
    [{ ok: true, login_v1: true, book_binding_v1: true, ttl_seconds: 60 }, true],
    [{ ok: true, login_v1: true, book_binding_v1: true, ttl_seconds: 90 }, false],
    [{ ok: false, error: "unsupported" }, false],
  ])("capabilities %j are kept: %s", async (answer, kept) => {
    const { a } = adaptor({ auth_qr_capabilities: answer });
    expect(await a.qr.capabilities()).toEqual(kept ? answer : { login_v1: false, book_binding_v1: false, ttl_seconds: 60 });
  });

  it.each([0, -1, 1.5, "5", 8_640_000_000_000_001])("a start with safe_deadline_ms %j is cancelled as expired", async (ms) => {
    const { a, b } = adaptor({ auth_qr_start: { ok: true, safe_deadline_ms: ms, expires_at: "x" }, auth_qr_cancel: null });
    expect(await a.qr.start("r1")).toEqual({ ok: false, error: "expired" });
    expect(b.calls.at(-1)).toEqual(["auth_qr_cancel", { request: "r1" }]);
  });

  it("a start gives the deadline as an ISO time", async () => {
    const { a } = adaptor({ auth_qr_start: { ok: true, safe_deadline_ms: 1_700_000_000_000 } });
    expect(await a.qr.start("r1")).toEqual({ ok: true, safe_deadline_ms: 1_700_000_000_000, expires_at: "2023-11-14T22:13:20.000Z" });
  });

  it("maps failures: busy is unavailable, a refusal is network, a locked keyring reaches the caller", async () => {
    const { a } = adaptor({
      auth_qr_status: { ok: false, error: "busy" },
      auth_qr_inspect: () => Promise.reject("boom"),
      auth_qr_confirm: () => Promise.reject("Secure credential storage is unavailable: locked"),
    });
    expect(await a.qr.status("r")).toEqual({ ok: false, error: "unavailable" });
    expect(await a.qr.inspect("p")).toEqual({ ok: false, error: "network" });
    await expect(a.qr.confirm("o")).rejects.toBe("Secure credential storage is unavailable: locked");
    const offline = adaptor({}, {}, false);
    expect(await offline.a.qr.status("r")).toEqual({ ok: false, error: "unavailable" });
  });

  it("adopts a finished request and forgets it again when that request is cancelled", async () => {
    const boris = { name: "Boris", email: "boris@example.org" };
    const { a, b, session } = adaptor({ auth_qr_start: { ok: true }, auth_qr_finish: { ok: true, me: boris }, auth_qr_cancel: null });
    expect(await a.qr.finish("r0")).toEqual({ ok: false, error: "unauthorized" });
    await a.qr.start("r1");
    expect(await a.qr.finish("r1")).toEqual({ ok: true, me: boris });
    expect(session.profile()).toEqual(boris);
    await a.qr.cancel("old");
    expect(session.profile()).toEqual(boris);
    await a.qr.cancel("r1");
    expect(session.profile()).toBeNull();
    expect(b.cmds().filter((c) => c === "auth_qr_cancel")).toHaveLength(2);
  });

  it("a start overtaken by another start is cancelled and unauthorized", async () => {
    const first = later<unknown>();
    const { a, b } = adaptor({ auth_qr_start: (x: { request: string }) => (x.request === "r1" ? first.promise : { ok: true }), auth_qr_cancel: null });
    const one = a.qr.start("r1");
    await new Promise((r) => setTimeout(r));
    await a.qr.start("r2");
    first.resolve({ ok: true });
    expect(await one).toEqual({ ok: false, error: "unauthorized" });
    expect(b.calls.at(-1)).toEqual(["auth_qr_cancel", { request: "r1" }]);
  });
});

describe("password storage retry", () => {
  it("reads the account only after the storage came back, and refreshes the rest only after that", async () => {
    const order: string[] = [];
    const step = (name: string, ok = true) => async () => {
      order.push(name);
      if (!ok) throw new Error(name);
    };
    const refresh = () => order.push("refresh");
    expect(await retryStorage(step("retry", false), step("me"), refresh)).toBe(false);
    expect(await retryStorage(step("retry"), step("me", false), refresh)).toBe(false);
    expect(await retryStorage(step("retry"), step("me"), refresh)).toBe(true);
    expect(order).toEqual(["retry", "retry", "me", "retry", "me", "refresh"]);
  });
});
