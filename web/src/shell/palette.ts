// What the command palette offers for a typed text: a connection when it is an address, computers,
// sections and actions.
export type AddressItem = { kind: "connect"; address: string; shown: string } | { kind: "need-digits" } | null;

// Only digits, blanks of any width, hyphens, dashes and dots, with at least one digit.
const ADDRESS_LIKE = /^[\d\s\u00a0\u2000-\u200b\u202f\u3000.\-\u2010-\u2015]+$/u;

export function looksLikeAddress(text: string): boolean {
  return ADDRESS_LIKE.test(text) && /\d/.test(text);
}

export const groupDigits = (digits: string) => digits.replace(/(\d{3})(?=\d)/g, "$1 ");

export function addressItem(typed: string): AddressItem {
  const text = typed.trim();
  if (!text || !looksLikeAddress(text)) return null;
  const digits = text.replace(/\D/g, "");
  if (digits.length === 9 && digits[0] !== "0") return { kind: "connect", address: digits, shown: groupDigits(digits) };
  return { kind: "need-digits" };
}

const fold = (s: string) => s.toLowerCase().replace(/ё/g, "е").replace(/\s+/g, " ");

// Sections: all without text; none when the text has a digit; else those whose name holds it.
export function matchSections<T extends { name: string }>(typed: string, sections: T[]): T[] {
  const text = fold(typed.trim());
  if (!text) return sections;
  if (/\d/.test(text)) return [];
  return sections.filter((s) => fold(s.name).includes(text));
}

export interface PaletteComputer {
  id: string;
  name: string;
  address: string;
  note?: string;
  system?: string;
  favorite: boolean;
}

// Computers: the favourites without text; with text those that match; at most six, without the one
// the address item already offers.
export function matchComputers(typed: string, computers: PaletteComputer[]): PaletteComputer[] {
  const text = typed.trim();
  const item = addressItem(text);
  let found: PaletteComputer[];
  if (!text) found = computers.filter((c) => c.favorite);
  else if (looksLikeAddress(text)) {
    const digits = text.replace(/\D/g, "");
    found = computers.filter((c) => c.address.includes(digits));
  } else {
    const t = fold(text);
    found = computers.filter((c) => [c.name, c.note ?? "", c.system ?? ""].some((f) => fold(f).includes(t)));
  }
  if (item?.kind === "connect") found = found.filter((c) => c.address !== item.address);
  return found.slice(0, 6);
}

// Whether the typed text stands in the label as a whole word: not run into letters or digits on
// either side. Scripts written without spaces between words (Chinese, Japanese) have no such edge to
// look for; there every place the text holds counts as a word.
export function wholeWordIn(typed: string, label: string): boolean {
  const text = fold(typed.trim());
  const hay = fold(label);
  if (!text) return false;
  const wordChar = (ch: string | undefined) => !!ch && /[\p{L}\p{N}]/u.test(ch) && !/[\p{Script=Han}\p{Script=Hiragana}\p{Script=Katakana}]/u.test(ch);
  for (let at = hay.indexOf(text); at >= 0; at = hay.indexOf(text, at + 1)) {
    const before = at > 0 ? hay[at - 1] : undefined;
    const after = hay[at + text.length];
    if (!(wordChar(before) && wordChar(text[0])) && !(wordChar(after) && wordChar(text[text.length - 1]))) return true;
  }
  return false;
}

// The items in the order to offer them: those holding the typed text as a whole word first, the
// rest after them, each keeping its own order ("add" runs "Add a computer", not the copy of this
// computer's address).
export function rankByWord<T>(typed: string, items: T[], label: (item: T) => string): T[] {
  if (!typed.trim()) return items;
  const whole = items.filter((i) => wholeWordIn(typed, label(i)));
  return [...whole, ...items.filter((i) => !whole.includes(i))];
}
