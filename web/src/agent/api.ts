// The front end's agent API: the back end's mcp_* commands and the agent server's events.
import { invoke, listen } from "../shell/bridge";

export interface ClientRecord {
  name: string;
  path: string;
  at: string;
}
export interface AiStatus {
  supported: boolean;
  enabled: boolean;
  clients: ClientRecord[];
  allowed: string[];
  upload_roots: string[];
  download_dir: string;
  full_log: boolean;
  channel?: "taken";
}
export type SetupKind = "claude-code" | "claude-desktop" | "codex" | "cursor" | "openclaw";
export interface SetupItem {
  client: SetupKind;
  found: boolean;
  connected: boolean;
}
export type Change =
  | { kind: "file"; path: string; after: string }
  | { kind: "command"; program: string; args: string[] }
  | { kind: "skill"; to: string };
export interface JournalLine {
  t: string;
  client?: string;
  computer: string;
  session?: string;
  action: string;
  summary?: string;
  result: string;
}
export type OpenResult =
  | { outcome: "waiting" }
  | { outcome: "session"; session: string; attached: boolean }
  | { outcome: "failed"; code: string };
export type Answer = "always" | "once" | "deny";

export interface OpenRequest {
  request: number;
  computer_id: string;
  agent: string;
}
export interface ApprovalRequest {
  id: string;
  name: string;
  version: string;
  path: string;
}
export interface SessionEvent {
  session: string;
  agent: string | null;
  state: string;
  action?: string | null;
}

export const ai = {
  status: () => invoke<AiStatus>("mcp_status"),
  setEnabled: (on: boolean) => invoke<AiStatus>("mcp_set_enabled", { on }),
  setAccess: (computerId: string, on: boolean) => invoke<AiStatus>("mcp_set_access", { computerId, on }),
  setCatalog: (computers: { id: string; name: string; os: string }[]) => invoke<null>("mcp_catalog", { computers }),
  revokeClient: (name: string, path: string) => invoke<AiStatus>("mcp_revoke_client", { name, path }),
  setFolders: (uploadRoots: string[], downloadDir: string | null) =>
    invoke<AiStatus>("mcp_set_folders", { uploadRoots, downloadDir }),
  setFullLog: (on: boolean) => invoke<AiStatus>("mcp_set_full_log", { on }),
  journal: (limit: number) => invoke<JournalLine[]>("mcp_journal", { limit }),
  clients: () => invoke<SetupItem[]>("mcp_clients"),
  installPreview: (client: SetupKind) => invoke<Change[]>("mcp_install_preview", { client }),
  install: (client: SetupKind) => invoke<unknown>("mcp_install", { client }),
  uninstall: (client: SetupKind) => invoke<unknown>("mcp_uninstall", { client }),
  snippet: () => invoke<string>("mcp_snippet"),
  answerApproval: (id: string, answer: Answer) => invoke<null>("mcp_answer_approval", { id, answer }),
  openResult: (request: number, result: OpenResult) => invoke<null>("mcp_open_result", { request, result }),
  takeControl: (session: string) => invoke<null>("mcp_take_control", { session }),
  resume: (session: string) => invoke<null>("mcp_resume", { session }),
  onOpen: (h: (p: OpenRequest) => void) => listen<OpenRequest>("mcp-open", h),
  onClose: (h: (session: string) => void) => listen<{ session: string }>("mcp-close", (p) => h(p.session)),
  onApproval: (h: (p: ApprovalRequest) => void) => listen<ApprovalRequest>("mcp-approve", h),
  onSession: (h: (p: SessionEvent) => void) => listen<SessionEvent>("mcp-session", h),
  onStatus: (h: () => void) => listen<unknown>("mcp-status", () => h()),
};
export type AiApi = typeof ai;
