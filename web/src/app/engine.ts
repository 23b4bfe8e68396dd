// The engine's side of the main window's request dialog: the requests the back end announces, the
// report that one is on screen, and the answer, each behind what `engine_config` says this build has.
// The adapter remembers the last form of every announced request, so that an answer can write the
// security history with who it was about.
import { recordAnswer } from "../incoming/answer";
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
      // A request that left is never answered again: keeping it would only grow the map.
      requests.delete(p.req);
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
