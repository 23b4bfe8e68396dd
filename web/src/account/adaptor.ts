// The account adaptor: each account operation of the screens mapped to its command, the real account
// service or the offline demonstration behind one gate, and the front end's session record protected
// from results that arrive after the account changed (a sign-out, another sign-in, a QR hand-over).
import { bookAdaptor, type BookOps } from "./book";
import { OwnHostSync } from "./own_host";
import { OwnPicture, OwnPictureSchedule, ownContext } from "./own_picture";
import { canvasRedraw, PictureOps } from "./pictures";
import { PresenceOps } from "./presence";
import { BookSync } from "./sync";
import { AccountChanged, rejectionText, type AccountResult } from "./types";

export interface Me {
  name: string;
  // Nobody is signed in: the person goes on without an account (hosting and connecting by address).
  local?: boolean;
  email: string;
  id?: string;
  initials?: string;
  address_book?: string;
  totp_enabled?: boolean;
  can_disable_totp?: boolean;
}

// The person as the screens name them: the profile's own name, else the e-mail address (a name the
// account never set is not made up here), and the avatar's letters (the server's initials, else the
// first character of the shown name).
export const shownName = (me: Me): string => me.name?.trim() || me.email;
export const hasOwnName = (me: Me): boolean => !!me.name?.trim();
export const avatarLetters = (me: Me): string => me.initials?.trim() || (Array.from(shownName(me))[0] ?? "").toUpperCase();

// The front end's own record of the signed-in account, kept by the data layer.
export interface SessionRecord {
  setSession(me: Me | null, book: "empty"): void;
  updateMe(me: Me): void;
  profile(): Me | null;
}

type Call = (...args: never[]) => Promise<unknown>;

export interface AccountOps {
  signIn(a: { email: string; password: string }): Promise<AccountResult>;
  verifySignIn(a: { challenge: string; code: string; backup?: unknown }): Promise<AccountResult>;
  signUp(a: { email: string; password: string; consents: { terms: boolean; personalData: boolean } }): Promise<AccountResult>;
  resendEmail(pending: string): Promise<AccountResult>;
  verifyEmail(a: { pending: string; code: string }): Promise<AccountResult>;
  confirmTotp(a: { pending: string; code: string }): Promise<AccountResult>;
  finishSignUp(pending: string, skipTotp?: boolean): Promise<AccountResult>;
  setupTotp(a: { password: string }): Promise<AccountResult>;
  enableTotp(a: { pending: string; code: string }): Promise<AccountResult>;
  disableTotp(a: Record<string, unknown>): Promise<AccountResult>;
  resetPassword(email: string): Promise<AccountResult>;
  setNewPassword(a: { pending: string; code: string; password: string }): Promise<AccountResult>;
  signOut(): Promise<AccountResult>;
  deleteAccount(a: { password: string; code: string; backup?: unknown }): Promise<AccountResult>;
  qr: {
    capabilities(): Promise<QrCapabilities>;
    start(request: string): Promise<AccountResult>;
    status(request: string): Promise<AccountResult>;
    finish(request: string): Promise<AccountResult>;
    cancel(request: string): Promise<void>;
    inspect(payload: string): Promise<AccountResult>;
    confirm(owner: string): Promise<AccountResult>;
    forgetPreview(owner: string): Promise<void>;
  };
  api: { me(): Promise<Me | null> };
  // Asks the back end to open the password storage again. Someone may be signed in afterwards who
  // was not readable before: the book is then opened afresh, as at any sign-in.
  retryStorage(): Promise<unknown>;
  // Whether an account service is configured at all, and whether anyone can sign in here (a service,
  // or the browser preview's demonstration account).
  serviceConfigured(): Promise<boolean>;
  canSignIn(): Promise<boolean>;
  book: BookOps;
  // The address book's document with its save queue (a session change resets it).
  sync: BookSync;
  // The computers' pictures and which of them are online.
  pictures: PictureOps;
  presence: PresenceOps;
  // This computer's own entry in the book, and the schedule that publishes its wallpaper there (the
  // main window starts it).
  ownHost: OwnHostSync;
  ownPicture: OwnPictureSchedule;
  // The account's devices: the address book's state on this device ("setup", "locked", "unlocked",
  // null when unknown), the list, and the answers to a device.
  devices: {
    bookState(): Promise<string | null>;
    list(): Promise<AccountResult>;
    approve(id: string, code: string): Promise<AccountResult>;
    deny(id: string): Promise<AccountResult>;
    remove(id: string): Promise<AccountResult>;
  };
  // The account's notifications and security log, and problem reports.
  activity: {
    notifications(): Promise<AccountResult>;
    securityLog(): Promise<AccountResult>;
    sendFeedback(a: { message: string; attach: boolean; contact: boolean }): Promise<AccountResult>;
  };
}

export interface QrCapabilities {
  login_v1: boolean;
  book_binding_v1: boolean;
  ttl_seconds: number;
  [key: string]: unknown;
}

// What the adaptor needs from its surroundings: the command bridge, the service check, the offline
// demonstration (whose members may be missing), the session record and the interface language.
export interface AdaptorDeps {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  hasService(): Promise<unknown>;
  fallback: Partial<Omit<AccountOps, "qr" | "api" | "book" | "devices" | "activity">> & {
    api?: Partial<AccountOps["api"]>;
    qr?: Partial<AccountOps["qr"]>;
    book?: Partial<BookOps>;
    devices?: Partial<AccountOps["devices"]>;
    activity?: Partial<AccountOps["activity"]>;
  };
  session: SessionRecord;
  lang(): string;
  // The back end's events ("book-changed"); without it the book is reloaded only on conflicts.
  listen?(event: string, handler: (payload: unknown) => void): () => void;
}

export const passThroughErrors = ["invalid-credentials", "invalid-code", "rate-limited", "expired", "unauthorized", "network"];

export const STORAGE_UNAVAILABLE = "Secure credential storage is unavailable:";

const QR_DEFAULT: QrCapabilities = { login_v1: false, book_binding_v1: false, ttl_seconds: 60 };
const UNAVAILABLE: AccountResult = { ok: false, error: "unavailable" };
const UNAUTHORIZED: AccountResult = { ok: false, error: "unauthorized" };
// The last instant a JavaScript date can hold, in milliseconds.
const LAST_DATE_MS = 8_640_000_000_000_000;

export const isStorageFailure = (e: unknown) => rejectionText(e).startsWith(STORAGE_UNAVAILABLE);

// Asks the service check once for the adaptor's lifetime (a rejected check counts as false) and runs
// the native or the fallback operation by its answer.
export function serviceSwitch(hasService: () => Promise<unknown>) {
  let answer: Promise<boolean> | null = null;
  const configured = () => (answer ??= hasService().then((v) => v === true, () => false));
  return {
    configured,
    with<A extends unknown[], R>(native: (...a: A) => Promise<R>, fallback: (...a: A) => Promise<R>) {
      return async (...a: A): Promise<R> => ((await configured()) ? native(...a) : fallback(...a));
    },
  };
}

export function accountAdaptor(deps: AdaptorDeps): AccountOps {
  const service = serviceSwitch(deps.hasService);
  const withService = service.with;
  const fb = deps.fallback;
  let generation = 0;
  let currentQr: string | null = null;
  let adoptedQr: { request: string; generation: number } | null = null;
  let bookOwner: string | null = null;

  const call = (cmd: string, args?: Record<string, unknown>) => deps.invoke(cmd, args) as Promise<AccountResult>;
  const missing = () => Promise.resolve({ ...UNAVAILABLE });
  const fallback = <F extends Call>(f: F | undefined): F => (f ?? missing) as F;

  const book = bookAdaptor({ call, configured: service.configured, accountGeneration: () => generation, fallback: fb.book });
  // The book applied to the queue once per open: its version and document become the base.
  let syncedOpen = -1;
  const sync = new BookSync({
    call,
    owner: () => book.owner(),
    async open() {
      if (!(await service.configured())) return false;
      return (await bookState()).state === "unlocked";
    },
    generation: () => generation,
    busy: () => accountBusy > 0,
    watch: () => watchBook(),
  });
  // Every open of the book, wherever it is asked for, hands its load to the queue once.
  const bookState = async () => {
    const st = await book.state();
    if (st.state === "unlocked" && syncedOpen !== book.generation() && (await service.configured())) {
      syncedOpen = book.generation();
      sync.initialLoad(st.version, st.book);
      watchBook();
    }
    return st;
  };
  let accountBusy = 0;
  // One "book-changed" listener; the stream itself is asked for after every load (failures ignored).
  let stopListening: (() => void) | null = null;
  const watchBook = () => {
    stopListening ??=
      deps.listen?.("book-changed", (p) => sync.bookChanged((p as { version?: unknown } | null)?.version)) ?? null;
    const owner = book.owner();
    if (owner) call("book_watch", { owner }).catch(() => {});
  };
  const unlocked = () => sync.openBook();
  const pictures = new PictureOps({
    call: (cmd, args) => {
      const owner = book.owner();
      return owner ? call(cmd, { ...args, owner }) : Promise.resolve({ ...UNAUTHORIZED });
    },
    unlocked,
    generation: () => generation,
    book: () => sync.local,
    edit: (apply) => sync.edit(apply),
    busy: () => accountBusy > 0,
  });
  const presence = new PresenceOps({ invoke: deps.invoke, unlocked, generation: () => generation, book: () => sync.local });
  const ownHost = new OwnHostSync({
    sync,
    call: (cmd, args) => {
      const owner = book.owner();
      return owner ? call(cmd, { ...args, owner }) : Promise.resolve({ ...UNAUTHORIZED });
    },
    generation: () => generation,
  });
  const context = () =>
    ownContext({
      email: deps.session.profile()?.email ?? null,
      unlocked: sync.loaded,
      hostKey: ownHost.hostKey,
      generation,
      current: sync.loaded,
      ownHost: ownHost.state,
      book: sync.local,
    });
  const ownPicture = new OwnPicture({
    context,
    wallpaper: () => deps.invoke("engine_own_wallpaper").then((v) => (typeof v === "string" ? v : null)),
    redraw: canvasRedraw,
    put: (id, url, stillCurrent) => pictures.putWallpaper(id, url, stillCurrent),
    bookGeneration: () => generation,
    reloadWallpaper: async (id) => {
      const c = (sync.local.computers as { id?: unknown; wallpaper?: unknown }[]).find((x) => x.id === id);
      return typeof c?.wallpaper === "string" ? c.wallpaper : null;
    },
    storage: pageStorage(),
  });
  const schedule = new OwnPictureSchedule({
    step: (signal) => ownPicture.step(signal),
    // The computer list counts by its members: a picture hash the step itself records must not
    // abort the step before it remembers what it sent.
    inputs: () => {
      if (!context()) return null;
      const ids = (sync.local.computers as { id?: unknown }[]).map((c) => c.id);
      return JSON.stringify([generation, deps.session.profile()?.email, sync.loaded, ownHost.hostKey, ownHost.state, ids]);
    },
    sent: () => sync.announce(),
  });
  sync.onBookChange(() => schedule.poke());
  ownHost.onChange(() => schedule.poke());
  // A session-changing operation starts: nothing of the old session's book reaches the new one.
  const newGeneration = (keepBook = false) => {
    const mine = ++generation;
    schedule.stop();
    sync.reset();
    if (!keepBook) {
      presence.forget();
      sync.forget();
      book.forget();
      syncedOpen = -1;
    }
    return mine;
  };

  // Runs the operation under a new generation; a result that arrives after another guarded operation
  // started is thrown away as "account changed" and never touches the session record.
  async function guardAccountChange<R>(op: () => Promise<R>, after: (r: R) => void, keepBook = false): Promise<R> {
    const mine = newGeneration(keepBook);
    const r = await op();
    if (generation !== mine) throw new AccountChanged();
    after(r);
    return r;
  }
  const adoptOnOk = (r: AccountResult) => {
    if (r.ok) deps.session.setSession((r.me as Me) ?? null, "empty");
  };
  const clearOnOk = (r: AccountResult) => {
    if (r.ok) deps.session.setSession(null, "empty");
  };

  async function qrCall(cmd: string, args: Record<string, unknown>, at = generation): Promise<AccountResult> {
    if (!(await service.configured())) return { ...UNAVAILABLE };
    if (generation !== at) return { ...UNAUTHORIZED };
    let r: AccountResult;
    try {
      r = await call(cmd, args);
    } catch (e) {
      if (isStorageFailure(e)) throw e;
      return { ok: false, error: "network" };
    }
    if (generation !== at) return { ...UNAUTHORIZED };
    if (!r.ok && ["unsupported", "bad-request", "device-pending", "busy"].includes(String(r.error))) return { ...UNAVAILABLE };
    return r;
  }
  const cancelQuietly = (request: string) => call("auth_qr_cancel", { request }).then(() => {}, () => {});

  const ops: AccountOps = {
    serviceConfigured: service.configured,
    canSignIn: async () => (await service.configured()) || fb.signIn !== undefined,
    retryStorage: async () => {
      newGeneration();
      return deps.invoke("auth_retry_storage");
    },
    signIn: withService((a) => call("auth_sign_in", { email: a.email, password: a.password }), fallback(fb.signIn)),
    verifySignIn: withService(
      (a) =>
        guardAccountChange(() => call("auth_verify", { challenge: a.challenge, code: a.code, backup: !!a.backup }), adoptOnOk),
      fallback(fb.verifySignIn),
    ),
    signUp: withService(
      (a) =>
        call("auth_sign_up", {
          email: a.email,
          password: a.password,
          terms: a.consents.terms,
          personalData: a.consents.personalData,
          lang: deps.lang(),
        }),
      fallback(fb.signUp),
    ),
    resendEmail: withService((pending) => call("auth_resend", { pending }), fallback(fb.resendEmail)),
    verifyEmail: withService((a) => call("auth_verify_email", { pending: a.pending, code: a.code }), fallback(fb.verifyEmail)),
    confirmTotp: withService((a) => call("auth_confirm_totp", { pending: a.pending, code: a.code }), fallback(fb.confirmTotp)),
    finishSignUp: withService(
      (pending, skipTotp = false) => guardAccountChange(() => call("auth_finish_sign_up", { pending, skipTotp }), adoptOnOk),
      fallback(fb.finishSignUp),
    ),
    setupTotp: withService((a) => call("auth_totp_setup", { password: a.password }), fallback(fb.setupTotp)),
    enableTotp: withService((a) => call("auth_totp_confirm", { pending: a.pending, code: a.code }), fallback(fb.enableTotp)),
    async disableTotp(args) {
      const at = generation;
      const moved = () => generation !== at;
      if (!(await service.configured())) {
        const r = fb.disableTotp ? await fb.disableTotp(args) : { ...UNAVAILABLE };
        return moved() ? { ...UNAUTHORIZED } : r;
      }
      if (moved()) return { ...UNAUTHORIZED };
      let r: AccountResult;
      try {
        r = await call("auth_totp_disable", args);
      } catch {
        return moved() ? { ...UNAUTHORIZED } : { ...UNAVAILABLE };
      }
      if (moved()) return { ...UNAUTHORIZED };
      const code = String(r.error);
      if (r.ok || passThroughErrors.includes(code) || ["conflict", "totp-management-disabled", "unavailable"].includes(code)) return r;
      return { ...UNAVAILABLE };
    },
    resetPassword: withService((email) => call("auth_reset_start", { email }), fallback(fb.resetPassword)),
    setNewPassword: withService(
      (a) => call("auth_reset_finish", { pending: a.pending, code: a.code, password: a.password }),
      fallback(fb.setNewPassword),
    ),
    // The command's value is ignored: a server that could not be reached still leaves us signed out.
    signOut: withService(
      () =>
        guardAccountChange(
          () => call("auth_sign_out").then((): AccountResult => ({ ok: true })),
          () => deps.session.setSession(null, "empty"),
        ),
      fallback(fb.signOut),
    ),
    // The book is kept while the deletion runs: a failed one asks whether its owner text still holds.
    deleteAccount: withService(
      async (a) => {
        accountBusy++;
        try {
          return await guardAccountChange(
            () =>
              call("account_delete", { password: a.password, code: a.code, backup: !!a.backup }).then((r) =>
                r.ok || passThroughErrors.includes(String(r.error)) ? r : { ...r, error: "network" },
              ),
            (r) => {
              clearOnOk(r);
              if (r.ok) {
                presence.forget();
                sync.forget();
                book.forget();
              } else {
                void sync.recheckOwner().catch(() => {});
              }
            },
            true,
          );
        } finally {
          accountBusy--;
        }
      },
      fallback(fb.deleteAccount),
    ),
    qr: {
      async capabilities() {
        if (!(await service.configured())) return { ...QR_DEFAULT };
        try {
          const r = (await call("auth_qr_capabilities")) as AccountResult & Partial<QrCapabilities>;
          if (r.ok && r.login_v1 === true && r.ttl_seconds === 60) return r as unknown as QrCapabilities;
        } catch {
          // the default below
        }
        return { ...QR_DEFAULT };
      },
      async start(request) {
        currentQr = request;
        const r = await qrCall("auth_qr_start", { request });
        if (currentQr !== request || (!r.ok && r.error === "unauthorized")) {
          await cancelQuietly(request);
          return { ...UNAUTHORIZED };
        }
        if (r.ok && "safe_deadline_ms" in r) {
          const ms = r.safe_deadline_ms;
          if (typeof ms !== "number" || !Number.isSafeInteger(ms) || ms <= 0 || ms > LAST_DATE_MS) {
            await cancelQuietly(request);
            return { ok: false, error: "expired" };
          }
          return { ...r, expires_at: new Date(ms).toISOString() };
        }
        return r;
      },
      status: (request) => qrCall("auth_qr_status", { request }),
      async finish(request) {
        if (request !== currentQr) return { ...UNAUTHORIZED };
        const mine = newGeneration();
        const r = await qrCall("auth_qr_finish", { request }, mine);
        if (r.ok && currentQr === request && generation === mine) {
          adoptedQr = { request, generation: mine };
          deps.session.setSession((r.me as Me) ?? null, "empty");
        }
        return r;
      },
      async cancel(request) {
        if (request !== currentQr) return void (await cancelQuietly(request));
        const adopted = adoptedQr?.request === request && adoptedQr.generation === generation;
        currentQr = null;
        const mine = newGeneration();
        await cancelQuietly(request);
        if (adopted && generation === mine) {
          deps.session.setSession(null, "empty");
          adoptedQr = null;
        }
      },
      inspect: (payload) => qrCall("auth_qr_inspect", { payload }),
      confirm: (owner) => qrCall("auth_qr_confirm", { owner }),
      forgetPreview: (owner) => call("auth_qr_forget_preview", { owner }).then(() => {}, () => {}),
    },
    book: { ...book, state: bookState },
    sync,
    pictures,
    presence,
    ownHost,
    ownPicture: schedule,
    devices: {
      // The owner text is kept while it holds; a session that changed opens the book again.
      bookState: withService(async () => {
        try {
          let st = bookOwner ? await call("book_status", { owner: bookOwner }) : null;
          if (!st?.ok) {
            const opened = await call("book_open");
            if (!opened.ok || typeof opened.owner !== "string") return null;
            bookOwner = opened.owner;
            st = await call("book_status", { owner: bookOwner });
          }
          return st.ok && typeof st.state === "string" ? st.state : null;
        } catch {
          return null;
        }
      }, fb.devices?.bookState ?? (() => Promise.resolve(null))),
      list: withService(() => call("devices_list"), fallback(fb.devices?.list)),
      // The code goes back exactly as it was listed: the back end compares it byte for byte.
      approve: withService((id: string, code: string) => call("device_approve", { id, code }), fallback(fb.devices?.approve)),
      deny: withService((id: string) => call("device_deny", { id }), fallback(fb.devices?.deny)),
      remove: withService((id: string) => call("device_remove", { id }), fallback(fb.devices?.remove)),
    },
    activity: {
      notifications: withService(() => call("notifications_list"), fallback(fb.activity?.notifications)),
      securityLog: withService(() => call("security_log"), fallback(fb.activity?.securityLog)),
      sendFeedback: withService(
        (a: { message: string; attach: boolean; contact: boolean }) =>
          call("feedback_send", { message: a.message, contactOk: a.contact, attach: a.attach, lang: deps.lang() }),
        fallback(fb.activity?.sendFeedback),
      ),
    },
    api: {
      async me() {
        const at = generation;
        const check = () => {
          if (generation !== at) throw new AccountChanged();
        };
        if (!(await service.configured())) {
          check();
          const fallbackMe = fb.api?.me ? await fb.api.me() : deps.session.profile();
          check();
          return fallbackMe;
        }
        check();
        const fresh = ((await deps.invoke("auth_me")) as Me | null) ?? null;
        check();
        const kept = deps.session.profile();
        check();
        if (fresh && kept && fresh.email === kept.email) {
          deps.session.updateMe(fresh);
          return { ...fresh, address_book: kept.address_book };
        }
        deps.session.setSession(fresh, "empty");
        return fresh;
      },
    },
  };
  return ops;
}

// The page's local storage, or none where the page may not use it.
function pageStorage(): Pick<Storage, "getItem" | "setItem"> | null {
  try {
    return typeof localStorage === "undefined" ? null : localStorage;
  } catch {
    return null;
  }
}

// The session record held in memory for one loaded front end.
export function memorySession(initial: Me | null = null): SessionRecord & { book: string } {
  let me = initial;
  const s = {
    book: "empty",
    setSession(m: Me | null, book: "empty") {
      me = m;
      s.book = book;
    },
    updateMe(m: Me) {
      me = m;
    },
    profile: () => me,
  };
  return s;
}
