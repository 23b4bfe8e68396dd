// A client's mark: a one-colour glyph for most brands, a drawing for OpenClaw, the label's first
// letter for brands without a glyph, and a neutral sparkle for a name with no brand.
import { clientBrand } from "./brands";

const GLYPHS: Record<string, string> = {
  "claude-code": "M12 2l2 7 7-2-5 5 5 5-7-2-2 7-2-7-7 2 5-5-5-5 7 2z",
  "claude-desktop": "M12 2l2 7 7-2-5 5 5 5-7-2-2 7-2-7-7 2 5-5-5-5 7 2z",
  codex: "M12 2l8.7 5v10L12 22l-8.7-5V7z",
  cursor: "M4 3l16 9-7 2-3 7z",
  windsurf: "M3 17c4-1 6-9 9-9s4 6 9 4v3c-5 2-6-4-9-4s-5 7-9 8z",
  vscode: "M17 2l5 3v14l-5 3-10-9-4 3-1-1V9l1-1 4 3zM17 7l-6 5 6 5z",
  zed: "M4 4h16v3L9 17h11v3H4v-3L15 7H4z",
  "gemini-cli": "M12 2c1 6 4 9 10 10-6 1-9 4-10 10-1-6-4-9-10-10 6-1 9-4 10-10z",
  cline: "M6 8a6 6 0 0112 0v6a6 6 0 01-12 0zM9 11h2v3H9zm4 0h2v3h-2z",
  jetbrains: "M3 3h18v18H3zM6 17h7v1.5H6z",
  "lm-studio": "M4 5h12v2H4zm4 4h12v2H8zm-4 4h12v2H4zm4 4h12v2H8z",
  opencode: "M5 4h14v16H5zm3 3v10h8V7z",
  "qwen-code": "M12 2l9 5v10l-9 5-9-5V7zm0 5l-4 2.5v5L12 17l4-2.5v-5z",
  trae: "M3 5h18v14H3zm3 3v8h12V8zm3 2h2v4H9zm4 0h2v4h-2z",
  warp: "M4 6h10l6 6-6 6H4l6-6z",
  perplexity: "M12 2v20M4 6l8 6 8-6M4 18l8-6 8 6M4 6v12M20 6v12",
  raycast: "M6 18V12l6 6zm0-8l8 8h4L6 6zm4-4l8 8V6z",
  chatgpt: "M12 3a5 5 0 014.5 2.8A5 5 0 0121 12a5 5 0 01-4.5 6.2A5 5 0 017.5 18.2 5 5 0 013 12a5 5 0 014.5-6.2A5 5 0 0112 3z",
};
const LETTERED = new Set(["roo-code", "kilo-code", "goose", "continue", "kiro", "amp", "augment", "aider"]);

export function ClientMark({ name, size = 16 }: { name: string; size?: number }) {
  const brand = clientBrand(name);
  const id = brand?.id ?? "none";
  let body;
  if (brand && LETTERED.has(brand.id)) {
    body = (
      <text x="12" y="17" textAnchor="middle" fontSize="15" fontWeight="700" fill="currentColor">
        {brand.label[0]}
      </text>
    );
  } else if (id === "openclaw") {
    body = (
      <g fill="none" stroke="currentColor" strokeWidth="2" strokeLinecap="round">
        <path d="M6 20c-2-5 0-11 5-13M12 20c-1-5 1-10 5-12M18 20c0-4 1-7 3-9" />
        <circle cx="12" cy="21" r="1" fill="currentColor" />
      </g>
    );
  } else if (brand && GLYPHS[brand.id]) {
    const d = GLYPHS[brand.id]!;
    body = brand.id === "perplexity" ? <path d={d} fill="none" stroke="currentColor" strokeWidth="2" /> : <path d={d} fill="currentColor" fillRule="evenodd" />;
  } else {
    body = <path d="M12 3l1.8 6.2L20 11l-6.2 1.8L12 19l-1.8-6.2L4 11l6.2-1.8zM19 3l.7 2.3L22 6l-2.3.7L19 9l-.7-2.3L16 6l2.3-.7z" fill="currentColor" />;
  }
  return (
    <svg className="ai-mark" data-brand={id} width={size} height={size} viewBox="0 0 24 24" aria-hidden>
      {body}
    </svg>
  );
}
