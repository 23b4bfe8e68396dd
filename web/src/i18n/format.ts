import type { Catalogue, Msg } from "./ast";

export type Args = Record<string, string | number>;

const pluralRules = new Map<string, Intl.PluralRules>();
function rules(locale: string): Intl.PluralRules {
  let r = pluralRules.get(locale);
  if (!r) pluralRules.set(locale, (r = new Intl.PluralRules(locale)));
  return r;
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
      const shown = new Intl.NumberFormat(locale).format(n);
      const opt = exact ?? p.opts[rules(locale).select(n)] ?? p.opts.other!;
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
