// The engine's side of the main window: this computer's host status and what it says of the network;
// and for the request dialog the requests the back end announces, the report that one is on screen, and
// the answer, each behind what `engine_config` says this build has.
// The adapter remembers the last form of every announced request, so that an answer can write the
// security history with who it was about.
import { recordAnswer, recordHostSecurity, recordMissed } from "../incoming/answer";
import { readRequest, type Answer, type AnswerArgs, type IncomingRequest } from "../incoming/request";
import { inShell, invoke, listen } from "../shell/bridge";
import { engineGate, type EngineFlags } from "../shell/gates";

// What `engine_answer` receives: "remember" only when accepting a request that is not temporary,
// "block" only when declining (the request screens build it with `answerArgs`).
export type IncomingAnswer = AnswerArgs;

export interface IncomingOps {
  // Hears "engine-incoming" (only where the engine hosts); the answer stops hearing.
  onIncoming(handler: (payload: unknown) => void): () => void;
  // The held request `req` is on screen at `revision`.
  presentIncoming(req: string, revision: string): Promise<void>;
  // Answers `req`; rejects with the back end's error text, or "unsupported" where the engine does not host.
  answerIncoming(a: IncomingAnswer): Promise<void>;
}

export interface EngineDeps {
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): () => void;
  flags(): Promise<EngineFlags>;
  // Writes what an answer that went through leaves in the security history.
  record(r: IncomingRequest, a: Answer): void;
  // Writes a request that ran out of time with nobody answering it.
  missed?(r: IncomingRequest): void;
}

export function incomingOps(deps: EngineDeps): IncomingOps {
  // The last form of each announced request, until it leaves or is answered.
  const requests = new Map<string, IncomingRequest>();
  // Requests taken out for an answer under way: back in when the answer fails and the request stays.
  const answering = new Map<string, IncomingRequest | undefined>();

  const note = (payload: unknown) => {
    const p = payload !== null && typeof payload === "object" ? (payload as Record<string, unknown>) : null;
    if (!p) return;
    if (p.type === "gone") {
      if (typeof p.req !== "string") return;
      const missed = p.reason === "timeout" ? requests.get(p.req) : undefined;
      // A request that left is never answered again: keeping it would only grow the map.
      requests.delete(p.req);
      if (missed) deps.missed?.(missed);
      answering.delete(p.req);
      return;
    }
    const r = readRequest(p.request);
    if (!r) return;
    if (p.type === "incoming" || (p.type === "update" && requests.has(r.req))) requests.set(r.req, r);
    else if (p.type === "update" && answering.has(r.req)) answering.set(r.req, r);
  };

  return {
    onIncoming(handler) {
      let live = true;
      let off = () => {};
      void deps.flags().then((f) => {
        if (!live || !f.host) return;
        off = deps.listen("engine-incoming", (payload) => {
          note(payload);
          handler(payload);
        });
        // A request that came while this page was still starting was announced to nobody: the back
        // end announces it again now that the page hears. Where the call fails (outside the shell)
        // there is nothing to hear again.
        deps.invoke("incoming_main_listens", {}).catch(() => {});
      });
      return () => {
        live = false;
        off();
      };
    },

    // The report concerns a request this computer hosts, so it goes out where the engine hosts.
    async presentIncoming(req, revision) {
      if (!(await deps.flags()).host) return;
      await deps.invoke("incoming_request_presented", { req, windowRevision: revision });
    },

    async answerIncoming(a) {
      const request = requests.get(a.req);
      requests.delete(a.req);
      answering.set(a.req, request);
      try {
        if (!(await deps.flags()).host) throw "unsupported";
        const args: Record<string, unknown> = { req: a.req, accept: a.accept, perms: a.perms };
        if (a.remember !== undefined) args.remember = a.remember;
        if (a.block !== undefined) args.block = a.block;
        await deps.invoke("engine_answer", args);
      } catch (e) {
        // The person may try again: the history then still knows who the request was from.
        if (answering.has(a.req)) {
          const back = answering.get(a.req);
          if (back && !requests.has(a.req)) requests.set(a.req, back);
        }
        throw e;
      } finally {
        answering.delete(a.req);
      }
      if (request) deps.record(request, a);
    },
  };
}

// The adapter of the program: one map for every surface of the main window.
let shared: IncomingOps | null = null;
export function engineIncoming(): IncomingOps {
  if (!shared) {
    const gate = engineGate();
    shared = incomingOps({
      invoke: (cmd, args) => invoke(cmd, args),
      listen: (event, handler) => listen(event, handler),
      flags: () => gate.get(),
      record: recordAnswer,
      missed: recordMissed,
    });
    // What the host tells of its own for the security history, heard once for the whole window.
    void gate.get().then((f) => {
      if (f.host) listen("engine-security", recordHostSecurity);
    });
  }
  return shared;
}

// Brings the main window to the front (shown, restored, focused) through the shell's window actions;
// outside the shell nothing happens, and a step that fails is only logged.
export async function raiseMainWindow(call: (cmd: string) => Promise<unknown> = (cmd) => invoke(cmd)): Promise<void> {
  if (!inShell()) return;
  for (const step of ["plugin:window|show", "plugin:window|unminimize", "plugin:window|set_focus"])
    await call(step).catch((e) => console.warn(`Quilmar: the main window could not come to the front (${step})`, e));
}

// This computer as a host, as the main window shows it: the address, whether the rendezvous server
// has it, a start that failed (shown with the permissions the host may lack) and those permissions.
export interface Permissions {
  screen_recording: boolean;
  accessibility: boolean;
}
export interface HostStatus {
  address: string | null;
  online: boolean;
  // The host runs (a status came from it): only then does "not online" say the address service is out.
  started?: boolean;
  // When a changing address changes next (an ISO time), as the host reports it.
  rotatesAt?: string | null;
  failed?: boolean;
  permissions?: Permissions | null;
}
// What the agent edition shows of the host beyond the status: where it is registered, how it takes
// requests and who is connected now.
export interface HostDetails {
  address: string | null;
  online: boolean;
  region: string | null;
  rttMs: number | null;
  incomingMode: "unattended" | "on-request";
  acceptRequests: boolean;
  rotatesAt: string | null;
  session: HostSession | null;
}
export interface HostSession {
  viewer: string;
  control: boolean;
  since: number | null;
}

function readSession(v: unknown): HostSession | null {
  const o = v !== null && typeof v === "object" ? (v as Record<string, unknown>) : null;
  if (!o) return null;
  const name = [o.viewer_name, o.viewer_device].find((x): x is string => typeof x === "string" && x !== "") ?? "";
  const since = typeof o.since === "number" ? o.since * (o.since < 1e12 ? 1000 : 1) : typeof o.since === "string" ? Date.parse(o.since) : NaN;
  return { viewer: name, control: o.control === true, since: Number.isFinite(since) ? since : null };
}
export const NOT_STARTED: HostStatus = { address: null, online: false };

export function readPermissions(v: unknown): Permissions | null {
  const o = v !== null && typeof v === "object" ? (v as Record<string, unknown>) : null;
  if (!o || typeof o.screen_recording !== "boolean" || typeof o.accessibility !== "boolean") return null;
  return { screen_recording: o.screen_recording, accessibility: o.accessibility };
}

// The back end's host status record (the answer of `engine_host_start` and the "engine-host" event);
// anything that is not one reads as a host that has not started.
export function readHostStatus(v: unknown): HostStatus {
  const o = v !== null && typeof v === "object" ? (v as Record<string, unknown>) : null;
  if (!o) return NOT_STARTED;
  const rotates = typeof o.address_rotates_at === "string" && !Number.isNaN(Date.parse(o.address_rotates_at)) ? o.address_rotates_at : null;
  return {
    address: typeof o.address === "string" && o.address ? o.address : null,
    online: o.online === true,
    started: true,
    rotatesAt: rotates,
    permissions: readPermissions(o.permissions),
  };
}

export function readHostDetails(v: unknown): HostDetails {
  const o = v !== null && typeof v === "object" ? (v as Record<string, unknown>) : {};
  return {
    address: typeof o.address === "string" && o.address ? o.address : null,
    online: o.online === true,
    region: typeof o.region === "string" && o.region ? o.region : null,
    rttMs: typeof o.rtt_ms === "number" && Number.isFinite(o.rtt_ms) && o.rtt_ms >= 0 ? o.rtt_ms : null,
    incomingMode: o.incoming_mode === "unattended" ? "unattended" : "on-request",
    acceptRequests: o.accept_requests !== false,
    rotatesAt: typeof o.address_rotates_at === "string" && o.address_rotates_at ? o.address_rotates_at : null,
    session: readSession(o.session),
  };
}

// Starts hosting (or reads the running host). Nobody signed in on this device is no error: the host
// simply has not started. Any other failure is shown as a failed host, with the permissions as they
// are now, since a missing permission is the likeliest reason.
export async function startHost(invoke: (cmd: string) => Promise<unknown>): Promise<HostStatus> {
  try {
    return readHostStatus(await invoke("engine_host_start"));
  } catch (e) {
    if ((e instanceof Error ? e.message : e) === "signed_out") return NOT_STARTED;
    const permissions = await invoke("engine_permissions").then(readPermissions, () => null);
    return { address: null, online: false, failed: true, permissions };
  }
}

// What the banners learn of the network: the web view's own online flag, and the address service as
// this computer's host sees it. A host that did not start (or failed to) says nothing about the
// address service, so it does not count as unreachable.
export interface NetworkReport {
  internet: boolean;
  rendezvous: "ok" | "unreachable";
  nearest_relay: null;
}

export function networkReport(online: boolean, host: HostStatus): NetworkReport {
  return { internet: online, rendezvous: host.online || host.failed || !host.started ? "ok" : "unreachable", nearest_relay: null };
}

export const PERMISSIONS_PERIOD_MS = 3000;

const lacks = (p: Permissions | null | undefined) => !!p && !(p.screen_recording && p.accessibility);
const samePermissions = (a: Permissions | null | undefined, b: Permissions) =>
  !!a && a.screen_recording === b.screen_recording && a.accessibility === b.accessibility;

// While the shown status lacks a permission, asks for them every 3 s so that a grant the person makes
// in the system's settings shows without a restart; a hidden page does not ask. A changed answer shows
// the status again with it. The answer stops asking.
export function watchPermissions(
  shown: HostStatus,
  ask: () => Promise<Permissions | null>,
  show: (s: HostStatus) => void,
  visible: () => boolean = () => typeof document === "undefined" || document.visibilityState !== "hidden",
): () => void {
  if (!lacks(shown.permissions)) return () => {};
  let live = true;
  const timer = setInterval(() => {
    if (!visible()) return;
    ask().then(
      (p) => {
        if (live && p && !samePermissions(shown.permissions, p)) show({ ...shown, permissions: p });
      },
      () => {},
    );
  }, PERMISSIONS_PERIOD_MS);
  return () => {
    live = false;
    clearInterval(timer);
  };
}
