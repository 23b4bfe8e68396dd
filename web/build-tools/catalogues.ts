// The message catalogues: one folder per language under messages/, the numbered message files merged
// in their order (a later file wins a key defined twice), compiled when the front end is built, and
// the check that the test command runs over them.
import { readdirSync, readFileSync, existsSync } from "node:fs";
import { join } from "node:path";
import type { Catalogue } from "../src/i18n/ast";
import { argumentsOf, parseMessage, pluralKeys } from "./icu";

export const LANGUAGES = ["ru", "en", "zh"] as const;
export type Language = (typeof LANGUAGES)[number];

// The product name in Latin letters: "{bundle}" everywhere, "{app}" in English and Chinese.
export const LATIN_NAME = "Quilmar";

// What each finished message file holds: its namespaces (a key's first segment) and how many keys
// of each. Files 18 and 19 (the mobile texts) serve no screen of this program and are not written.
export const FILE_NAMESPACES: Record<number, Record<string, number>> = {
  1: { common: 20, quality: 7, time: 6, status: 6, presence: 6, unit: 4, count: 4, language: 3, access: 3 },
  2: {
    banner: 28, menu: 18, group: 15, nav: 13, palette: 12, account: 11, about: 10, engine: 8, topbar: 4, app: 11,
    tray: 3, window: 3, sidebar: 2, notif: 2, invite: 1, banners: 1,
  },
  3: { thisComputer: 42, hostPermission: 14, address: 3 },
  4: { steps: 37, mine: 20, checklist: 13, support: 13, connect: 15, feedback: 15 },
  5: {
    filter: 14, card: 13, menu: 11, add: 10, list: 9, empty: 8, board: 7, toast: 6, computers: 6, details: 5,
    sort: 5, view: 4, access: 3, encrypted: 2, edit: 1,
  },
  6: { groupIcon: 40, group: 2 },
  7: { security: 57, dev: 13 },
  8: { settings: 72, updates: 23, version: 6, banner: 5 },
  9: { incoming: 41, unattended: 27, report: 8, session: 10, block: 8, notice: 1 },
  10: { agent: 31 },
  11: { ai: 46, menu: 1 },
  12: { password: 30, steps: 1 },
  13: { viewer: 97, ai: 8, tabs: 5, window: 4, pair: 1 },
  14: { auth: 112, dev: 7, welcome: 2 },
  15: { book: 14, banner: 8, deviceRequest: 5, mine: 1, dev: 1 },
  16: { notif: 17, banner: 8, dev: 4, maintenance: 1, updates: 1 },
  17: { accountView: 29, devices: 21, deleteAccount: 11, invite: 4, changePassword: 3 },
  20: { guest: 29 },
  21: { access: 14 },
};

// Keys each finished message file holds.
export const FILE_KEYS: Record<number, number> = Object.fromEntries(
  Object.entries(FILE_NAMESPACES).map(([n, spaces]) => [n, Object.values(spaces).reduce((a, b) => a + b, 0)]),
);

// Files that hold only the texts the screens built so far use; their areas' other texts come with
// those areas. They may hold no more keys of a namespace than the finished file.
export const PARTIAL_FILES = new Set([3, 4, 5, 7, 9, 10, 12, 15, 16]);

const PLURAL_CATEGORIES: Record<Language, string[]> = {
  ru: ["one", "few", "many", "other"],
  en: ["one", "other"],
  zh: ["other"],
};

export interface SourceFile {
  number: number;
  name: string;
  texts: Record<string, string>;
}

// The message files of one language, in their order ("01-base.json" is file 1).
export function readSources(dir: string, lang: Language): SourceFile[] {
  const folder = join(dir, lang);
  if (!existsSync(folder)) return [];
  return readdirSync(folder)
    .filter((f) => /^\d\d-[a-z-]+\.json$/.test(f))
    .sort()
    .map((f) => ({
      number: Number(f.slice(0, 2)),
      name: f,
      texts: JSON.parse(readFileSync(join(folder, f), "utf8")) as Record<string, string>,
    }));
}

export function merge(files: SourceFile[]): Record<string, string> {
  const all: Record<string, string> = {};
  for (const f of files) Object.assign(all, f.texts);
  return all;
}

// Short Russian words that must not end a line: bound to the word after them.
const RU_BEFORE = [
  "а", "и", "в", "во", "на", "не", "ни", "с", "со", "к", "ко", "из", "по", "о", "об", "от", "до", "за",
  "у", "или", "для", "без", "при", "про", "но", "да", "что", "как", "мы", "вы", "он", "она", "их", "то",
];
// Particles, and short words that end a sentence: bound to the word before them.
const RU_AFTER_ALWAYS = ["бы", "же", "ли"];
const RU_AFTER_AT_END = ["раз", "его", "нет", "ее", "их", "им"];

export function bindRussian(text: string): string {
  const nb = "\u00a0";
  const before = new RegExp(`(^|[\\s«(„"])(${RU_BEFORE.join("|")}) +(?=\\S)`, "giu");
  let out = text.replace(before, (_m, lead: string, word: string) => `${lead}${word}${nb}`);
  // A second pass binds chains such as "и в доме" whose second word the first pass consumed.
  out = out.replace(before, (_m, lead: string, word: string) => `${lead}${word}${nb}`);
  out = out.replace(new RegExp(` +(${RU_AFTER_ALWAYS.join("|")})(?=[\\s.,!?…:;)]|$)`, "gu"), `${nb}$1`);
  out = out.replace(new RegExp(` +(${RU_AFTER_AT_END.join("|")})(?=[.!?…])`, "gu"), `${nb}$1`);
  return out;
}

// A number and its unit on one line: "within 60 s." must not leave "s." alone on the next one.
const UNITS = ["s", "ms", "min", "h", "KB", "MB", "GB", "с", "мс", "мин", "ч", "КБ", "МБ", "ГБ"];
const UNIT_AFTER = new RegExp(`\\} +(?=(?:${UNITS.join("|")})(?![\\p{L}\\p{N}]))`, "gu");

export function bindUnits(text: string): string {
  return text.replace(UNIT_AFTER, "}\u00a0");
}

// The language's texts ready for the page: "{app}" and "{bundle}" replaced, numbers bound to their
// units, Russian words bound.
export function compileTexts(lang: Language, texts: Record<string, string>): Record<string, string> {
  const app = texts["app.name"] ?? LATIN_NAME;
  const out: Record<string, string> = {};
  for (const [key, text] of Object.entries(texts)) {
    let t = text.split("{app}").join(app).split("{bundle}").join(LATIN_NAME);
    t = bindUnits(t);
    if (lang === "ru") t = bindRussian(t);
    out[key] = t;
  }
  return out;
}

export function compile(lang: Language, texts: Record<string, string>): Catalogue {
  const out: Catalogue = {};
  for (const [key, text] of Object.entries(compileTexts(lang, texts))) out[key] = parseMessage(text);
  return out;
}

export function compileAll(dir: string): Record<Language, Catalogue> {
  const out = {} as Record<Language, Catalogue>;
  for (const lang of LANGUAGES) out[lang] = compile(lang, merge(readSources(dir, lang)));
  return out;
}

// The keys the front end's code names: t("…") calls and keys listed in `keys: […]`-style tables are
// found by the literal 'area.name' texts that match a catalogue key pattern after a t( or in a
// "msg" comment marker.
export function keysUsedBy(source: string): string[] {
  const found = new Set<string>();
  const re = /\bt\(\s*["'`]([a-zA-Z][\w-]*(?:\.[\w-]+)+)["'`]/g;
  for (let m = re.exec(source); m; m = re.exec(source)) found.add(m[1]!);
  const marked = /\/\*\s*msg\s*\*\/\s*["'`]([a-zA-Z][\w-]*(?:\.[\w-]+)+)["'`]/g;
  for (let m = marked.exec(source); m; m = marked.exec(source)) found.add(m[1]!);
  return [...found];
}

// Every fault of the catalogues: same keys in all languages, every text parses, the same arguments
// of the same kinds in every language, plural options valid for the language, each finished file of
// the number of keys it should have, and every key the code uses present.
export function checkCatalogues(dir: string, codeKeys: string[]): string[] {
  const problems: string[] = [];
  const texts = {} as Record<Language, Record<string, string>>;
  for (const lang of LANGUAGES) {
    const files = readSources(dir, lang);
    for (const f of files) {
      const want = FILE_KEYS[f.number];
      const spaces = FILE_NAMESPACES[f.number];
      if (want === undefined || !spaces) {
        problems.push(`${lang}/${f.name}: no such message file`);
        continue;
      }
      const partial = PARTIAL_FILES.has(f.number);
      const misfit = (have: number, should: number) => (partial ? have > should : have !== should);
      if (misfit(Object.keys(f.texts).length, want)) problems.push(`${lang}/${f.name}: ${Object.keys(f.texts).length} keys, ${want} expected`);
      const have = new Map<string, number>();
      for (const k of Object.keys(f.texts)) have.set(k.split(".")[0]!, (have.get(k.split(".")[0]!) ?? 0) + 1);
      for (const space of have.keys())
        if (!(space in spaces)) problems.push(`${lang}/${f.name}: "${space}" keys belong in another file`);
      for (const [space, should] of Object.entries(spaces))
        if (misfit(have.get(space) ?? 0, should)) problems.push(`${lang}/${f.name}: ${have.get(space) ?? 0} "${space}" keys, ${should} expected`);
    }
    texts[lang] = merge(files);
  }
  const [first, ...rest] = LANGUAGES;
  const firstKeys = new Set(Object.keys(texts[first]));
  for (const lang of rest) {
    for (const k of Object.keys(texts[lang])) if (!firstKeys.has(k)) problems.push(`${k}: only in ${lang}`);
    for (const k of firstKeys) if (!(k in texts[lang])) problems.push(`${k}: missing in ${lang}`);
  }
  const argsByLang = {} as Record<Language, Record<string, string>>;
  for (const lang of LANGUAGES) {
    argsByLang[lang] = {};
    for (const [key, raw] of Object.entries(texts[lang])) {
      try {
        const msg = parseMessage(raw);
        const args = [...argumentsOf(msg)].map(([n, k]) => `${n}:${k}`).sort().join(",");
        argsByLang[lang][key] = args;
        for (const opt of pluralKeys(msg))
          if (!/^=\d+$/.test(opt) && !PLURAL_CATEGORIES[lang].includes(opt))
            problems.push(`${key} (${lang}): "${opt}" is no plural category of the language`);
      } catch (e) {
        problems.push(`${key} (${lang}): ${(e as Error).message}`);
      }
    }
  }
  for (const key of firstKeys)
    for (const lang of rest)
      if (key in argsByLang[lang] && key in argsByLang[first] && argsByLang[lang][key] !== argsByLang[first][key])
        problems.push(`${key}: arguments ${argsByLang[lang][key]} in ${lang}, ${argsByLang[first][key]} in ${first}`);
  for (const k of codeKeys) if (!firstKeys.has(k)) problems.push(`${k}: used by the code, in no catalogue`);
  return problems;
}
