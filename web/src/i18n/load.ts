// Each language's compiled catalogue is a chunk of its own, fetched when that language is first
// shown: the page carries only the one it speaks. A language whose chunk cannot be had falls back to
// English, and without that to an empty catalogue, where every key shows as itself.
import type { Catalogue } from "./ast";
import type { Language } from "./locale";

export interface Loaded {
  lang: Language;
  cat: Catalogue;
}

export type Fetch = (lang: Language) => Promise<Catalogue>;

export interface CatalogueLoader {
  // The catalogue when it has already arrived, so a switch to it needs no wait.
  ready(lang: Language): Catalogue | undefined;
  // The language's catalogue, or the fallback's (with the language actually given).
  load(lang: Language): Promise<Loaded>;
}

export function catalogueLoader(fetch: Fetch): CatalogueLoader {
  const done = new Map<Language, Catalogue>();
  const pending = new Map<Language, Promise<Catalogue>>();
  const one = (lang: Language): Promise<Catalogue> => {
    let p = pending.get(lang);
    if (!p) {
      p = fetch(lang).then((cat) => (done.set(lang, cat), cat));
      // A failed fetch may be tried again later (the next switch to the language).
      p.catch(() => pending.delete(lang));
      pending.set(lang, p);
    }
    return p;
  };
  return {
    ready: (lang) => done.get(lang),
    async load(lang) {
      try {
        return { lang, cat: await one(lang) };
      } catch (e) {
        console.warn(`Quilmar: the ${lang} texts did not load`, e);
      }
      if (lang !== "en") {
        try {
          return { lang: "en", cat: await one("en") };
        } catch {
          /* below: the keys themselves */
        }
      }
      return { lang: "en", cat: {} };
    },
  };
}

// The build's per-language chunks; the import names are literal so that each becomes its own chunk.
export const catalogues = catalogueLoader((lang) =>
  (lang === "ru"
    ? import("virtual:catalogue/ru")
    : lang === "zh"
      ? import("virtual:catalogue/zh")
      : import("virtual:catalogue/en")
  ).then((m) => m.default),
);
