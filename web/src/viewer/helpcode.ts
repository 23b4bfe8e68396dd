// What the connect box does with a help code: reading one typed or pasted (also inside a help link),
// grouping digits while they are typed, and finding the one address in pasted text without ever
// taking a help code out of running text.
import { groupDigits, SEPARATORS } from "./address";

const ONLY_SEPARATORS = new RegExp(`^(?:${SEPARATORS.source})*$`, "u");

// Text is digits-only when it holds at least one digit and nothing but digits and separators.
export function digitsOnly(text: string): boolean {
  return /\d/.test(text) && ONLY_SEPARATORS.test(text.replace(/\d/g, ""));
}

const codeDigits = (text: string): string | null => {
  if (!digitsOnly(text)) return null;
  const d = text.replace(/\D/g, "");
  return /^0\d{8}$/.test(d) ? d : null;
};

// quilmar://assistance?code=012345678 and nothing more: no user, password, port, path or fragment,
// exactly one query parameter.
export function helpLinkCode(text: string): string | null {
  let u: URL;
  try {
    u = new URL(text.trim());
  } catch {
    return null;
  }
  if (u.protocol !== "quilmar:" || u.hostname !== "assistance" || u.username || u.password || u.port || u.hash) return null;
  if (u.pathname !== "" || text.includes("#")) return null;
  const params = [...u.searchParams];
  if (params.length !== 1 || params[0]![0] !== "code") return null;
  return codeDigits(params[0]![1]);
}

// The help code in typed or pasted text: a help code itself or a help link; else null.
export const helpCodeOf = (text: string): string | null => codeDigits(text) ?? helpLinkCode(text);

// A started help code: digits-only text whose digits start with 0 but are not a whole code.
export function incompleteHelpCode(text: string): boolean {
  return digitsOnly(text) && text.replace(/\D/g, "").startsWith("0") && helpCodeOf(text) === null;
}

// Typing digits-only text keeps its digits (all of them for a help code's leading 0, else the first
// nine) grouped in threes, the caret after as many digits as before; other text is left as typed.
export function typedDigits(text: string, caret: number): { text: string; caret: number } | null {
  if (!digitsOnly(text)) return null;
  let digits = text.replace(/\D/g, "");
  if (digits[0] !== "0") digits = digits.slice(0, 9);
  const before = Math.min(text.slice(0, caret).replace(/\D/g, "").length, digits.length);
  const grouped = groupDigits(digits);
  // Each full group of three before the caret adds one space, except right at the text's end.
  const at = before + Math.floor(before / 3) - (before > 0 && before % 3 === 0 ? 1 : 0);
  return { text: grouped, caret: before === digits.length ? grouped.length : at };
}

export type Pasted = { kind: "help"; code: string } | { kind: "address"; address: string } | null;

// A help link, or an H that starts a word and is followed by a dash or a digit (a form number, a
// phone exchange): such text is never searched for an address.
const NOT_SEARCHED = /quilmar:\/\/assistance|(?<![\p{L}\p{N}_])[HhНн]\s*[-\u2010-\u2015\d]/iu;
const GROUP = /(?<!\d)(\d{3})[\s.-]?(\d{3})[\s.-]?(\d{3})(?!\d)/gu;

// What pasting puts into the box: a help code or link as the code; otherwise the one address found.
export function pastedText(text: string): Pasted {
  const code = helpCodeOf(text);
  if (code) return { kind: "help", code };
  if (NOT_SEARCHED.test(text)) return null;
  const trimmed = text.trim();
  if (digitsOnly(trimmed)) {
    const d = trimmed.replace(/\D/g, "");
    if (/^[1-9]\d{8}$/.test(d)) return { kind: "address", address: d };
  }
  const found = new Set<string>();
  for (const m of text.matchAll(GROUP)) {
    const d = m[1]! + m[2]! + m[3]!;
    if (d.startsWith("0")) return null;
    found.add(d);
  }
  return found.size === 1 ? { kind: "address", address: [...found][0]! } : null;
}
