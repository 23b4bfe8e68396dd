// The catalogue check of the test command: the same keys in all languages, every message parses, the
// same arguments everywhere, plural options the language has, finished files of their size, and every
// key the code names present.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join, resolve } from "node:path";
import { describe, expect, it } from "vitest";
import { checkCatalogues, compileAll, keysUsedBy, bindRussian, bindUnits } from "../build-tools/catalogues";
import { numberText, pluralOf, translate } from "../src/i18n/format";
import { catalogueLoader } from "../src/i18n/load";
import type { Language } from "../src/i18n/locale";

const root = resolve(__dirname, "..");
const messages = join(root, "messages");

function sources(dir: string): string[] {
  return readdirSync(dir).flatMap((f) => {
    const p = join(dir, f);
    return statSync(p).isDirectory() ? sources(p) : /\.(ts|tsx)$/.test(f) ? [readFileSync(p, "utf8")] : [];
  });
}

describe("catalogues", () => {
  it("pass the check", () => {
    const used = sources(join(root, "src")).flatMap(keysUsedBy);
    expect(used.length).toBeGreaterThan(50);
    expect(checkCatalogues(messages, used)).toEqual([]);
  });

  it("find the faults the check exists for", async () => {
    const { mkdtempSync, mkdirSync, writeFileSync } = await import("node:fs");
    const { tmpdir } = await import("node:os");
    const dir = mkdtempSync(join(tmpdir(), "catalogues-"));
    const write = (lang: string, texts: Record<string, string>) => {
      mkdirSync(join(dir, lang), { recursive: true });
      writeFileSync(join(dir, lang, "21-access.json"), JSON.stringify(texts));
    };
    write("en", { "a.one": "{n, plural, one {#} other {#}}", "a.two": "Hi {name}", "a.three": "{x" });
    write("ru", { "a.one": "{n, plural, one {#} few {#} many {#} other {#}}", "a.two": "Привет {who}" });
    write("zh", { "a.one": "{n, plural, one {#} other {#}}", "a.two": "你好 {name}", "a.three": "x" });
    const problems = checkCatalogues(dir, ["a.four"]);
    const has = (re: RegExp) => expect(problems.some((p) => re.test(p)), `${re} in ${problems.join("\n")}`).toBe(true);
    has(/21-access.json: 3 keys, 14 expected/);
    has(/en\/21-access.json: "a" keys belong in another file/);
    has(/en\/21-access.json: 0 "access" keys, 14 expected/);
    has(/a\.three: only in (en|zh)/);
    has(/a\.three \(en\): a , or } expected/);
    has(/a\.two: arguments/);
    has(/a\.one \(zh\): "one" is no plural category/);
    has(/a\.four: used by the code/);
  });

  it("compile the product name and bind short Russian words", () => {
    const cats = compileAll(messages);
    expect(translate(cats.en, "en-US", "menu.about")).toBe("About Quilmar");
    expect(translate(cats.ru, "ru-RU", "menu.about")).toBe("О\u00a0программе Квилмар");
    expect(translate(cats.zh, "zh-CN", "menu.about")).toBe("关于 Quilmar");
    expect(bindRussian("Вход и адресная книга")).toBe("Вход и\u00a0адресная книга");
    expect(bindRussian("Попробуем же раз")).toBe("Попробуем\u00a0же раз");
    expect(bindRussian("Не знаю его.")).toBe("Не\u00a0знаю\u00a0его.");
    expect(translate(cats.en, "en-US", "no.such.key")).toBe("no.such.key");
  });

  it("say a declined request's viewer and address in each language", () => {
    const cats = compileAll(messages);
    const args = { subject: "Alice", address: "123 456 789" };
    expect(translate(cats.en, "en-US", "security.request_declined.detail", args)).toBe("“Alice” from address 123 456 789");
    expect(translate(cats.ru, "ru-RU", "security.request_declined.detail", args).replace(/\u00a0/g, " ")).toBe("«Alice» с адреса 123 456 789");
    expect(translate(cats.zh, "zh-CN", "security.request_declined.detail", args)).toBe("来自地址 123 456 789 的“Alice”");
  });

  it("keep a number and its unit on one line", () => {
    const cats = compileAll(messages);
    expect(translate(cats.en, "en-US", "steps.failed.timeout", { seconds: 60 })).toBe(
      "Nobody answered the request on that computer within 60\u00a0s.",
    );
    expect(translate(cats.ru, "ru-RU", "steps.failed.timeout", { seconds: 60 })).toMatch(/за\u00a060\u00a0с\.$/);
    for (const [text, bound] of [
      ["{size} MB free", "{size}\u00a0MB free"],
      ["in {seconds} s, unless", "in {seconds}\u00a0s, unless"],
      ["{n} sessions", "{n} sessions"],
      ["{count} shown", "{count} shown"],
      ["{seconds} смены", "{seconds} смены"],
      ["plain 5 s", "plain 5 s"],
    ])
      expect(bindUnits(text)).toBe(bound);
  });

  // One thing is called by one word, in one form, on every screen of a language.
  it("name the address book, the account and the person one way in each language", () => {
    const texts = (lang: string) =>
      readdirSync(join(messages, lang))
        .filter((f) => f.endsWith(".json"))
        .flatMap((f) => Object.entries(JSON.parse(readFileSync(join(messages, lang, f), "utf8")) as Record<string, string>));
    // Chinese: 地址簿, 账户 and 你. Russian: "аккаунт", and "е" throughout, never "ё" beside it.
    const wrong: Record<string, RegExp> = {
      zh: /通讯录|账号|您/,
      ru: /ё|учетн(ая|ой|ую)\sзапис/i,
    };
    for (const [lang, re] of Object.entries(wrong)) {
      const found = texts(lang).filter(([, v]) => re.test(v)).map(([k, v]) => `${k}: ${v}`);
      expect(found, lang).toEqual([]);
    }
    expect(texts("zh").filter(([, v]) => /地址簿/.test(v)).length).toBeGreaterThan(20);
    expect(texts("ru").filter(([, v]) => /аккаунт/.test(v)).length).toBeGreaterThan(40);
  });

  it("choose Russian plural forms", () => {
    const ru = compileAll(messages).ru;
    const cases: [number, string][] = [
      [1, "минуту назад"],
      [3, "3 минуты назад"],
      [5, "5 минут назад"],
      [21, "21 минуту назад"],
      [22, "22 минуты назад"],
      [11, "11 минут назад"],
    ];
    for (const [count, text] of cases) expect(translate(ru, "ru-RU", "time.minutesAgo", { count })).toBe(text);
  });
});

describe("numbers in messages", () => {
  it("are written and given plural forms as Intl does, without it for small whole numbers", () => {
    const locales = ["ru-RU", "ru", "en-US", "en-GB", "en-IN", "zh-CN", "zh-TW", "zh-Hant-HK", "en-US-u-nu-arab"];
    const numbers = [...Array(1000).keys(), 1000, 1001, 21_000, 1_234_567, 1.5, 0.1, -1, -3];
    for (const locale of locales) {
      const [format, plural] = [new Intl.NumberFormat(locale), new Intl.PluralRules(locale)];
      for (const n of numbers) {
        expect(numberText(locale, n), `${n} in ${locale}`).toBe(format.format(n));
        expect(pluralOf(locale, n), `${n} in ${locale}`).toBe(plural.select(n));
      }
    }
  });
});

describe("the catalogue chunks", () => {
  // A fetch that fails for the languages in `broken`, counting the requests.
  function chunks(broken: Language[]) {
    const asked: Language[] = [];
    const fetch = (lang: Language) => {
      asked.push(lang);
      return broken.includes(lang) ? Promise.reject(new Error("gone")) : Promise.resolve({ "x.y": [lang] });
    };
    return { asked, loader: catalogueLoader(fetch) };
  }

  it("give the language asked for, else English, else the keys themselves", async () => {
    const cases: [Language, Language[], Language, string][] = [
      ["ru", [], "ru", "ru"],
      ["zh", ["zh"], "en", "en"],
      ["ru", ["ru", "en"], "en", "x.y"],
      ["en", ["en"], "en", "x.y"],
    ];
    for (const [lang, broken, shown, text] of cases) {
      const { loader } = chunks(broken);
      const got = await loader.load(lang);
      expect([got.lang, translate(got.cat, "en-US", "x.y")], `${lang} with ${broken}`).toEqual([shown, text]);
    }
  });

  it("fetch each language once, are at hand afterwards, and try a failed one again", async () => {
    const broken: Language[] = ["zh"];
    const { asked, loader } = chunks(broken);
    expect(loader.ready("ru")).toBeUndefined();
    await Promise.all([loader.load("ru"), loader.load("ru")]);
    expect(loader.ready("ru")).toEqual({ "x.y": ["ru"] });
    await loader.load("zh");
    broken.length = 0;
    expect((await loader.load("zh")).lang).toBe("zh");
    expect(asked).toEqual(["ru", "zh", "en", "zh"]);
  });
});
