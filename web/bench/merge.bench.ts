// The address book's three-way merge on a large book: 5,000 computers, 10% of them changed on each
// side (a rename here, a new address there, some on both), against the yardstick of reading and
// writing the same three books as JSON text. Goal: the merge within 3x of the yardstick.
import { bench, describe } from "vitest";
import { merge, type Doc } from "../src/account/merge";

const COUNT = 5000;
const computer = (i: number) => ({
  id: `c-${i}`,
  name: `Computer ${i}`,
  address: String(100000000 + i),
  group: `g-${i % 20}`,
  note: "",
  last_seen_at: "2026-12-01T10:00:00.000Z",
});
const book = (computers: unknown[]): Doc => ({
  computers,
  groups: Array.from({ length: 20 }, (_, i) => ({ id: `g-${i}`, name: `Group ${i}` })),
  passwords: Object.fromEntries(Array.from({ length: 500 }, (_, i) => [`c-${i * 10}`, `pw-${i}`])),
  pairs: Object.fromEntries(Array.from({ length: 500 }, (_, i) => [`c-${i * 10 + 1}`, `s${i}.${"a".repeat(64)}`])),
  blocked: [],
  settings: { theme: "dark" },
});

const base = book(Array.from({ length: COUNT }, (_, i) => computer(i)));
// Every tenth computer changed here, every tenth from an offset there; one in five of them on both.
const local = book(Array.from({ length: COUNT }, (_, i) => (i % 10 === 0 ? { ...computer(i), name: `Mine ${i}` } : computer(i))));
const remote = book(
  Array.from({ length: COUNT }, (_, i) => (i % 10 === 0 && i % 50 === 0) || i % 10 === 3 ? { ...computer(i), address: String(900000000 + i) } : computer(i)),
);
const texts = [base, local, remote].map((d) => JSON.stringify(d));

describe(`merge of ${COUNT} computers, 10% changed on each side (goal: within 3x of the yardstick)`, () => {
  bench("yardstick: JSON parse and stringify of the three books", () => {
    for (const t of texts) JSON.stringify(JSON.parse(t));
  });
  bench("three-way merge", () => {
    merge(base, local, remote);
  });
});
