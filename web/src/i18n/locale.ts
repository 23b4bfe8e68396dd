// Which language the interface speaks, and how dates and numbers are written for it.
export type Language = "ru" | "en" | "zh";
export type LocaleSetting = "system" | Language;
export const LANGUAGES: readonly Language[] = ["ru", "en", "zh"];

const base = (tag: string) => tag.split("-")[0]!.toLowerCase();
const isLanguage = (v: string): v is Language => (LANGUAGES as readonly string[]).includes(v);

// The saved setting, or for "system" the first browser language whose base is one of ours, else English.
export function interfaceLanguage(setting: LocaleSetting, browser: readonly string[]): Language {
  if (setting !== "system") return setting;
  for (const tag of browser) {
    const b = base(tag);
    if (isLanguage(b)) return b;
  }
  return "en";
}

export function documentLanguage(lang: Language): string {
  return lang === "zh" ? "zh-CN" : lang;
}

// The locale dates and numbers are formatted for: the first browser language of the same base.
export function formattingLocale(lang: Language, browser: readonly string[]): string {
  for (const tag of browser) if (base(tag) === lang) return tag;
  return lang === "ru" ? "ru-RU" : lang === "en" ? "en-US" : "zh-CN";
}
