// The settings store, the interface language and the theme, shared by every screen.
import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from "react";
import { translate, type Args } from "../i18n/format";
import { catalogues, type Loaded } from "../i18n/load";
import { documentLanguage, formattingLocale, interfaceLanguage, type Language } from "../i18n/locale";
import { inShell, invoke } from "../shell/bridge";
import { defaultStorage, PREFIX, readAll, writeRaw, type SettingKey, type SettingValue, type Settings } from "../shell/settings";
import { effectiveTier, machineTier, motionLevel, platformOf, rendererName, StutterWatch, whenIdle, type MotionLevel, type Tier } from "../shell/motion";
import { applyNativeTheme, resolveTheme, systemPrefersDark, type Theme } from "../shell/theme";

interface Ctx {
  settings: Settings;
  set<K extends SettingKey>(key: K, value: SettingValue<K>): void;
  lang: Language;
  locale: string;
  theme: Theme;
  t(key: string, args?: Args): string;
  // How much the interface animates now, and the ask of a screen with heavy animation to watch its
  // frames for a moment (a stuttering page steps the tier down).
  motion: { level: MotionLevel; tier: Tier };
  measureMotion(): void;
}

const SettingsContext = createContext<Ctx | null>(null);

const browserLanguages = () => (typeof navigator !== "undefined" ? navigator.languages ?? [navigator.language] : []);

export function SettingsProvider({ children }: { children: ReactNode }) {
  const storage = useMemo(defaultStorage, []);
  const [settings, setSettings] = useState<Settings>(() => readAll(storage));
  const [browser, setBrowser] = useState<readonly string[]>(browserLanguages);
  const [systemDark, setSystemDark] = useState(systemPrefersDark);

  useEffect(() => {
    const onLanguages = () => setBrowser(browserLanguages());
    window.addEventListener("languagechange", onLanguages);
    // Another window of the program changed a setting (the main window's Settings): the pill and the
    // request window, which stay open across sessions, follow its language and theme.
    const onStored = (e: StorageEvent) => {
      if (e.key === null || e.key.startsWith(PREFIX)) setSettings(readAll(storage));
    };
    // Only those two: a main window taking another main window's settings would write them again
    // where the account keeps them (the address book), as if the person had changed them here.
    const follows = "__TERVANE_PILL__" in window || "__TERVANE_INCOMING__" in window;
    if (follows) window.addEventListener("storage", onStored);
    let mq: MediaQueryList | null = null;
    const onScheme = (e: MediaQueryListEvent) => setSystemDark(e.matches);
    try {
      mq = window.matchMedia("(prefers-color-scheme: dark)");
      mq.addEventListener("change", onScheme);
    } catch {
      mq = null;
    }
    return () => {
      window.removeEventListener("languagechange", onLanguages);
      window.removeEventListener("storage", onStored);
      mq?.removeEventListener("change", onScheme);
    };
  }, [storage]);

  const set = useCallback(
    <K extends SettingKey>(key: K, value: SettingValue<K>) => {
      writeRaw(storage, key, value);
      setSettings((s) => ({ ...s, [key]: value }));
    },
    [storage],
  );

  // The language shown is the one whose catalogue is at hand: a switch to a language not yet fetched
  // keeps the current texts until its chunk arrives (the start waits for the first one).
  const wanted = interfaceLanguage(settings.locale, browser);
  const [shown, setShown] = useState<Loaded>(() => ({ lang: wanted, cat: catalogues.ready(wanted) ?? {} }));
  const ready = catalogues.ready(wanted);
  useEffect(() => {
    if (ready) return;
    let live = true;
    void catalogues.load(wanted).then((l) => live && setShown(l));
    return () => void (live = false);
  }, [wanted, ready]);
  const { lang, cat } = ready ? { lang: wanted, cat: ready } : shown;
  const locale = formattingLocale(lang, browser);
  const theme = resolveTheme(settings.theme, systemDark);
  const t = useCallback((key: string, args?: Args) => translate(cat, locale, key, args), [cat, locale]);

  useEffect(() => {
    document.documentElement.lang = documentLanguage(lang);
  }, [lang]);
  useEffect(() => {
    document.documentElement.setAttribute("data-theme", theme);
  }, [theme]);
  useEffect(() => applyNativeTheme(settings.theme), [settings.theme]);
  // The document carries the motion level, the tier, the platform and whether the shell hosts it.
  const platform = useMemo(() => platformOf(navigator.userAgent, navigator.platform), []);
  // Until the renderer is known (it is asked once the first view is up) the platform gives the tier.
  const [renderer, setRenderer] = useState<string | null>(null);
  useEffect(() => whenIdle(() => setRenderer(rendererName())), []);
  const machine = useMemo(() => machineTier(renderer, platform), [renderer, platform]);
  const [reduced, setReduced] = useState(prefersReducedMotion);
  useEffect(() => {
    try {
      const mq = window.matchMedia("(prefers-reduced-motion: reduce)");
      const onChange = (e: MediaQueryListEvent) => setReduced(e.matches);
      mq.addEventListener("change", onChange);
      return () => mq.removeEventListener("change", onChange);
    } catch {
      return undefined;
    }
  }, []);
  const level = motionLevel(new URLSearchParams(location.search).get("motion"), reduced);
  const [stutters, setStutters] = useState(0);
  const watch = useMemo(() => new StutterWatch(setStutters), []);
  const tier = effectiveTier(settings.animation, machine, stutters);
  const measureMotion = useCallback(() => void watch.ask(level, settings.animation), [watch, level, settings.animation]);
  useEffect(() => {
    const root = document.documentElement;
    root.setAttribute("data-motion", level);
    root.setAttribute("data-perf", tier);
    root.setAttribute("data-platform", platform);
    if (inShell()) root.setAttribute("data-shell", "");
  }, [level, tier, platform]);
  const motion = useMemo(() => ({ level, tier }), [level, tier]);

  const value = useMemo(
    () => ({ settings, set, lang, locale, theme, t, motion, measureMotion }),
    [settings, set, lang, locale, theme, t, motion, measureMotion],
  );
  return <SettingsContext.Provider value={value}>{children}</SettingsContext.Provider>;
}

function prefersReducedMotion(): boolean {
  try {
    return window.matchMedia("(prefers-reduced-motion: reduce)").matches;
  } catch {
    return false;
  }
}

export function useApp(): Ctx {
  const c = useContext(SettingsContext);
  if (!c) throw new Error("outside the settings provider");
  return c;
}

// The window title and the tray and menu texts follow the language.
export function useShellTexts(title?: string) {
  const { t } = useApp();
  useEffect(() => {
    const name = title ?? t("app.name");
    document.title = name;
    if (!inShell()) return;
    const keys = [
      "about", "settings", "services", "hide", "hideOthers", "showAll", "quit", "edit", "undo", "redo", "cut",
      "copy", "paste", "selectAll", "window", "minimize", "zoom", "close",
    ];
    const known = (key: string, args?: Record<string, string>) => {
      const text = t(key, args);
      return text === key ? undefined : text;
    };
    const menu: Record<string, string> = {};
    for (const k of keys) menu[k] = t(`menu.${k}`);
    invoke("set_shell_texts", {
      title: name,
      open: t("tray.open", { name }),
      copy: t("tray.copyAddress"),
      quit: t("tray.quit"),
      menu,
      // The shell's own cover over a page that is loaded again or does not answer ("{seconds}" is the
      // shell's to fill in); a text not there yet (its key comes back) is left to the shell's own.
      restarting: known("app.restarting"),
      restartingIn: known("app.restartingIn", { seconds: "{seconds}" }),
      notAnswering: known("app.notAnswering"),
      wait: known("app.notAnswering.wait"),
      reload: known("app.notAnswering.reload"),
      close: known("window.close"),
      quitQuestion: known("app.quitQuestion", { name }),
      quitConfirm: known("tray.quit"),
      cancel: known("common.cancel"),
    }).catch(() => console.warn("Quilmar: the tray and window title were not updated"));
  }, [t, title]);
}
