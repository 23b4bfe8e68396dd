// The AI clients' brands: which client a reported name belongs to, its label and the set-up kind.
import type { SetupKind } from "./api";

export interface Brand {
  id: string;
  label: string;
  test(name: string): boolean;
}

const SEP = "[-_ ]?";
// The name is w, or w followed by "-", "_" or a space and more.
const word = (w: string) => (n: string) => n === w || new RegExp(`^${w}[-_ ]`).test(n);
const starts = (...ws: string[]) => (n: string) => ws.some((w) => n.startsWith(w));
const re = (r: RegExp) => (n: string) => r.test(n);

export const clientBrands: Brand[] = [
  { id: "claude-code", label: "Claude Code", test: re(new RegExp(`^claude${SEP}code`)) },
  { id: "claude-desktop", label: "Claude", test: re(new RegExp(`^claude(${SEP}(ai|desktop))?$`)) },
  { id: "codex", label: "Codex", test: word("codex") },
  { id: "cursor", label: "Cursor", test: word("cursor") },
  { id: "openclaw", label: "OpenClaw", test: starts("openclaw", "clawdbot", "moltbot") },
  { id: "windsurf", label: "Windsurf", test: starts("windsurf", "codeium") },
  {
    id: "vscode",
    label: "VS Code",
    test: (n) =>
      starts("visual studio code", "vscode", "code - insiders", "copilot")(n) || new RegExp(`^github${SEP}copilot`).test(n),
  },
  { id: "zed", label: "Zed", test: word("zed") },
  { id: "gemini-cli", label: "Gemini CLI", test: starts("gemini") },
  { id: "roo-code", label: "Roo Code", test: re(new RegExp(`^roo${SEP}(code|cline)`)) },
  { id: "kilo-code", label: "Kilo Code", test: re(new RegExp(`^kilo${SEP}code`)) },
  { id: "cline", label: "Cline", test: starts("cline") },
  {
    id: "jetbrains",
    label: "JetBrains",
    test: (n) =>
      ["jetbrains", "junie", "intellij", "pycharm", "webstorm", "goland", "rider", "clion", "phpstorm", "rubymine", "android studio"].some(
        (w) => n.includes(w),
      ),
  },
  { id: "lm-studio", label: "LM Studio", test: re(new RegExp(`^lm${SEP}studio`)) },
  { id: "opencode", label: "opencode", test: starts("opencode") },
  { id: "qwen-code", label: "Qwen Code", test: starts("qwen") },
  { id: "trae", label: "Trae", test: starts("trae") },
  { id: "warp", label: "Warp", test: word("warp") },
  { id: "perplexity", label: "Perplexity", test: starts("perplexity") },
  { id: "raycast", label: "Raycast", test: starts("raycast") },
  { id: "chatgpt", label: "ChatGPT", test: starts("chatgpt", "openai") },
  { id: "goose", label: "Goose", test: starts("goose") },
  { id: "continue", label: "Continue", test: starts("continue") },
  { id: "kiro", label: "Kiro", test: starts("kiro") },
  { id: "amp", label: "Amp", test: word("amp") },
  { id: "augment", label: "Augment", test: starts("augment", "auggie") },
  { id: "aider", label: "Aider", test: word("aider") },
];

const norm = (name: string) => name.trim().toLowerCase();

export function clientBrand(name: string): Brand | undefined {
  const n = norm(name);
  return clientBrands.find((b) => b.test(n));
}

export const clientBrandId = (name: string): string | undefined => clientBrand(name)?.id;

export function clientDisplayName(name: string): string {
  if (norm(name) === "quilmar-cli") return "Quilmar CLI";
  return clientBrand(name)?.label ?? name;
}

export const SETUP_KINDS: SetupKind[] = ["claude-code", "claude-desktop", "codex", "cursor", "openclaw"];
export const SETUP_LABELS: Record<SetupKind, string> = {
  "claude-code": "Claude Code",
  "claude-desktop": "Claude Desktop",
  codex: "Codex",
  cursor: "Cursor",
  openclaw: "OpenClaw",
};

export function clientSetupKind(name: string): SetupKind | undefined {
  const id = clientBrandId(name);
  return SETUP_KINDS.find((k) => k === id);
}
