// The address book's computers and groups as the add, edit and remove dialogs change them: what a
// person typed is checked first, then applied to the book's document (the synced one, or the
// demonstration's list, which has the same shape).
export interface ComputerInput {
  // Absent for a new computer.
  id?: string;
  name: string;
  address: string;
  group: string | null;
  // Absent: the saved password stays as it is; "" removes it.
  password?: string;
}

export interface GroupRecord {
  id: string;
  name: string;
  icon: string;
}

export type InputProblem = "address" | "name" | "exists";
export const NAME_MAX = 64;

// The address without the blanks, hyphens and dots a person types between the digit groups.
export const addressDigits = (text: string) => text.replace(/[\s\u00a0\-\u2010-\u2015.]/g, "");

// What is wrong with the typed computer, field by field (empty when it may be saved). The address is
// nine digits not starting with 0 and names no other computer of the book; the name is not blank.
export function inputProblems(
  input: { id?: string; name: string; address: string },
  book: readonly { id: string; address: string }[],
): Partial<Record<"address" | "name", InputProblem>> {
  const out: Partial<Record<"address" | "name", InputProblem>> = {};
  const digits = addressDigits(input.address);
  if (!/^[1-9]\d{8}$/.test(digits)) out.address = "address";
  else if (book.some((c) => c.address === digits && c.id !== input.id)) out.address = "exists";
  const name = input.name.trim();
  if (!name || name.length > NAME_MAX) out.name = "name";
  return out;
}

type Rec = Record<string, unknown>;
const isRec = (v: unknown): v is Rec => typeof v === "object" && v !== null && !Array.isArray(v);
const listOf = (doc: Rec, key: "computers" | "groups"): unknown[] => {
  if (!Array.isArray(doc[key])) doc[key] = [];
  return doc[key] as unknown[];
};
const mapOf = (doc: Rec, key: "passwords" | "pairs"): Rec => {
  if (!isRec(doc[key])) doc[key] = {};
  return doc[key] as Rec;
};

export function groupsOf(doc: Rec): GroupRecord[] {
  return (Array.isArray(doc.groups) ? doc.groups : [])
    .filter((g): g is Rec => isRec(g) && typeof g.id === "string" && typeof g.name === "string")
    .map((g) => ({ id: g.id as string, name: g.name as string, icon: typeof g.icon === "string" ? g.icon : "folder" }));
}

// The computer typed into the dialog written into the document: a new record with `newId`, or the
// changed members of the one it edits (its other members, written by other screens, stay). A group
// that the book does not have counts as none. Answers the record's id, or null when the edited
// computer is gone.
export function putComputer(doc: Rec, input: ComputerInput, newId: () => string): string | null {
  const list = listOf(doc, "computers");
  const group = input.group && groupsOf(doc).some((g) => g.id === input.group) ? input.group : null;
  let rec: Rec | undefined;
  if (input.id) {
    rec = list.find((c): c is Rec => isRec(c) && c.id === input.id);
    if (!rec) return null;
  } else {
    rec = { id: newId() };
    list.push(rec);
  }
  rec.name = input.name.trim();
  rec.address = addressDigits(input.address);
  if (group) rec.group = group;
  else delete rec.group;
  const id = rec.id as string;
  if (input.password !== undefined) {
    const passwords = mapOf(doc, "passwords");
    if (input.password) passwords[id] = input.password;
    else delete passwords[id];
  }
  return id;
}

// A removed computer takes its saved password and its pairing with it.
export function dropComputer(doc: Rec, id: string): boolean {
  const list = listOf(doc, "computers");
  const at = list.findIndex((c) => isRec(c) && c.id === id);
  if (at < 0) return false;
  list.splice(at, 1);
  delete mapOf(doc, "passwords")[id];
  delete mapOf(doc, "pairs")[id];
  return true;
}

// The icons a group may carry, by the names the book stores.
export const GROUP_ICONS: Record<string, string> = {
  folder: "❏", sparkle: "✦", home: "⌂", office: "▦", list: "☰", keyboard: "⌨", desktop: "▣", phone: "☎",
  tablet: "▯", pencil: "✎", heart: "♥", star: "★", smile: "☺", chess: "♞", music: "♫", target: "◉",
  currency: "¤", hammer: "⚒", medicine: "⚕", scales: "⚖", cloud: "☁", command: "⌘", flask: "⚗", gear: "⚙",
  plane: "✈", globe: "⊕", anchor: "⚓", tower: "♜", scissors: "✂", comet: "☄", clover: "☘", sun: "☀", moon: "☾",
  coffee: "☕", mail: "✉", flag: "⚑", bolt: "⚡", flower: "❀", umbrella: "☂", snowflake: "❄",
};
export const groupGlyph = (icon: string) => GROUP_ICONS[icon] ?? GROUP_ICONS.folder!;

// A new group's name: not blank, and no other group of the book has it (compared in lower case).
export function groupProblem(name: string, groups: readonly GroupRecord[]): "name" | "exists" | null {
  const n = name.trim();
  if (!n || n.length > NAME_MAX) return "name";
  return groups.some((g) => g.name.trim().toLowerCase() === n.toLowerCase()) ? "exists" : null;
}

export function putGroup(doc: Rec, g: { name: string; icon: string }, newId: () => string): string {
  const id = newId();
  listOf(doc, "groups").push({ id, name: g.name.trim(), icon: g.icon in GROUP_ICONS ? g.icon : "folder" });
  return id;
}
