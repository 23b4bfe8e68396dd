// The connect box's suggestions and what submitting it connects to.
import { groupDigits, parseTyped, type Target } from "./address";
import type { BookComputer, Visit } from "./book";
import { helpCodeOf, incompleteHelpCode } from "./helpcode";

export type Suggestion =
  | { kind: "address"; address: string }
  | { kind: "computer"; computer: BookComputer }
  | { kind: "recent"; visit: Visit };

const fold = (s: string) => s.toLowerCase().replace(/ё/g, "е");
const MAX = 6;
const RECENT_EMPTY = 5;

export function suggestions(typed: string, computers: readonly BookComputer[], recents: readonly Visit[]): Suggestion[] {
  const text = typed.trim();
  const byId = new Map(computers.map((c) => [c.id, c]));
  if (!text)
    return recents.slice(0, RECENT_EMPTY).map((v): Suggestion => {
      const c = v.computer_id ? byId.get(v.computer_id) : undefined;
      return c ? { kind: "computer", computer: c } : { kind: "recent", visit: v };
    });
  const out: Suggestion[] = [];
  const parsed = parseTyped(text);
  if (parsed?.kind === "address" && !computers.some((c) => c.address === parsed.address)) out.push({ kind: "address", address: parsed.address });
  const digitsOnly = /^[\d\s\u00a0.\-\u2010-\u2015]+$/.test(text);
  const digits = text.replace(/\D/g, "");
  const needle = fold(text);
  for (const c of computers) {
    const hit = digitsOnly ? c.address.includes(digits) : [c.name, c.note ?? "", c.system ?? ""].some((f) => fold(f).includes(needle));
    if (hit) out.push({ kind: "computer", computer: c });
  }
  for (const v of recents) {
    if (v.computer_id && byId.has(v.computer_id)) continue;
    if (fold(v.name).includes(needle) || (digits && v.address.includes(digits))) out.push({ kind: "recent", visit: v });
  }
  return out.slice(0, MAX);
}

export const suggestionTarget = (s: Suggestion): Target =>
  s.kind === "address"
    ? { address: s.address }
    : s.kind === "computer"
      ? { address: s.computer.address, computerId: s.computer.id, name: s.computer.name }
      : { address: s.visit.address, name: s.visit.name || groupDigits(s.visit.address) };

export type Submit =
  | { kind: "connect"; target: Target }
  | { kind: "help"; code: string }
  | { kind: "hint"; key: string }
  // Several book computers match what was typed (computers of one name): the list offers them.
  | { kind: "choose"; count: number };

// Submitting: a help code or help link, the selected suggestion, a started help code's hint, a typed
// address (with its book computer), the only book computer among the suggestions, the choice among
// several (a name that computers share is no reason to say none matches), else a hint.
export function submitOf(typed: string, selected: Suggestion | null, list: readonly Suggestion[], computers: readonly BookComputer[]): Submit {
  const code = helpCodeOf(typed);
  if (code) return { kind: "help", code };
  if (selected) return { kind: "connect", target: suggestionTarget(selected) };
  if (incompleteHelpCode(typed)) return { kind: "hint", key: /*msg*/ "connect.assistanceIncomplete" };
  const parsed = parseTyped(typed);
  if (parsed?.kind === "address") {
    const c = computers.find((x) => x.address === parsed.address);
    return { kind: "connect", target: c ? { address: c.address, computerId: c.id, name: c.name } : { address: parsed.address } };
  }
  const books = list.filter((s) => s.kind === "computer");
  if (books.length === 1) return { kind: "connect", target: suggestionTarget(books[0]!) };
  if (books.length > 1) return { kind: "choose", count: books.length };
  return { kind: "hint", key: /^[\d\s\u00a0.\-\u2010-\u2015]*$/.test(typed.trim()) ? "connect.invalid" : "connect.noMatch" };
}
