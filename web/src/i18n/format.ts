import type { Catalogue, Msg } from "./ast";

export type Args = Record<string, string | number>;

// Making an Intl formatter costs far more than using one, and the page's first one loads the locale
// data (tens of milliseconds on the first view): one of each per locale, and none at all for whole
// numbers below a thousand in the interface's languages, written the same everywhere (Latin digits,
// no grouping) and given their plural category by the languages' rules for whole numbers.
const pluralRules = new Map<string, Intl.PluralRules>();
const numberFormats = new Map<string, Intl.NumberFormat>();

const small = (n: number) => Number.isInteger(n) && n >= 0 && n < 1000;

// A round trip's milliseconds as "unit.ms" takes them: whole, and "< 1" under a millisecond (a
// loopback or a local network), which "0 ms" would tell as none at all.
export const roundTripValue = (ms: number): string | number => (ms < 0.5 ? "< 1" : Math.round(ms));

export function numberText(locale: string, n: number): string {
  if (small(n) && !/-u-/i.test(locale)) return String(n);
  let f = numberFormats.get(locale);
  if (!f) numberFormats.set(locale, (f = new Intl.NumberFormat(locale)));
  return f.format(n);
}

export function pluralOf(locale: string, n: number): Intl.LDMLPluralRule {
  const lang = locale.split("-")[0]!.toLowerCase();
  if (small(n) && (lang === "en" || lang === "ru" || lang === "zh")) {
    if (lang === "zh") return "other";
    if (lang === "en") return n === 1 ? "one" : "other";
    const d = n % 10, h = n % 100;
    if (d === 1 && h !== 11) return "one";
    if (d >= 2 && d <= 4 && (h < 12 || h > 14)) return "few";
    return "many";
  }
  let r = pluralRules.get(locale);
  if (!r) pluralRules.set(locale, (r = new Intl.PluralRules(locale)));
  return r.select(n);
}

function formatMsg(msg: Msg, args: Args, locale: string, hash: string): string {
  let out = "";
  for (const p of msg) {
    if (typeof p === "string") out += p;
    else if (p.t === "hash") out += hash;
    else if (p.t === "arg") out += p.n in args ? String(args[p.n]) : `{${p.n}}`;
    else if (p.t === "plural") {
      const n = Number(args[p.n]);
      const exact = p.opts[`=${n}`];
      const shown = numberText(locale, n);
      const opt = exact ?? p.opts[pluralOf(locale, n)] ?? p.opts.other!;
      out += formatMsg(opt, args, locale, shown);
    } else {
      const v = String(args[p.n]);
      out += formatMsg(p.opts[v] ?? p.opts.other!, args, locale, hash);
    }
  }
  return out;
}

// The text of `key` in the catalogue; a key the catalogue lacks shows as the key itself.
export function translate(cat: Catalogue, locale: string, key: string, args: Args = {}): string {
  const msg = cat[key];
  if (!msg) return key;
  return formatMsg(msg, args, locale, "");
}
