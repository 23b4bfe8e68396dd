// Build-time steps of the front end: each language's catalogue compiled into a module of its own
// ("virtual:catalogue/ru" and so on, each its own chunk), the greeting's word in every language
// ("virtual:greetings"), and the plain start-up scripts written with their configuration, since the
// page's policy forbids inline scripts: "engine-check.js" (the lowest Chromium, the texts it shows in
// the three languages) and "texts-preload.js" (each language's catalogue chunk).
import { createHash } from "node:crypto";
import { readFileSync, readdirSync, statSync, writeFileSync } from "node:fs";
import { join, resolve } from "node:path";
import type { Plugin } from "vite";
import { LANGUAGES, compile, compileTexts, merge, readSources, type Language } from "./catalogues";

const CATALOGUE = "virtual:catalogue/";
const GREETINGS = "virtual:greetings";
// The sign-in greeting cycles through its word in every language.
const GREETING = "welcome.hello";

export function engineCheckConfig(messagesDir: string) {
  const texts: Record<string, Record<string, string>> = {};
  for (const lang of LANGUAGES) {
    const all = compileTexts(lang, merge(readSources(messagesDir, lang)));
    texts[lang] = {};
    for (const [k, v] of Object.entries(all)) if (k === "app.name" || k.startsWith("engine.")) texts[lang][k] = v;
  }
  return {
    minChromium: 111,
    minWebView2: "111.0.1661.41",
    downloadUrl: "https://developer.microsoft.com/microsoft-edge/webview2/",
    languages: [...LANGUAGES],
    texts,
  };
}

export function frontEndBuild(root: string): Plugin {
  const messages = resolve(root, "messages");
  const boot = (name: string) => resolve(root, "src/boot", name);
  // The catalogue chunks by language, once the bundle has named them.
  let textFiles: Partial<Record<Language, string>> = {};
  return {
    name: "tervane-front-end",
    resolveId(id) {
      if (id === GREETINGS || (id.startsWith(CATALOGUE) && languageOf(id.slice(CATALOGUE.length)))) return "\0" + id;
      return null;
    },
    load(id) {
      if (!id.startsWith("\0virtual:")) return null;
      const texts = (lang: Language) => {
        for (const f of readSources(messages, lang)) this.addWatchFile(resolve(messages, lang, f.name));
        return merge(readSources(messages, lang));
      };
      let value: unknown;
      if (id === "\0" + GREETINGS) {
        const out: Record<string, string | undefined> = {};
        for (const lang of LANGUAGES) out[lang] = compileTexts(lang, texts(lang))[GREETING];
        value = out;
      } else {
        const lang = languageOf(id.slice(("\0" + CATALOGUE).length));
        if (!lang) return null;
        value = compile(lang, texts(lang));
      }
      // A JSON text parses far faster than the same object literal compiles, in every engine.
      return `export default JSON.parse(${JSON.stringify(JSON.stringify(value))});`;
    },
    configureServer(server) {
      for (const [name, source] of [["engine-check.js", engineCheckSource], ["texts-preload.js", textsPreloadSource]] as const)
        server.middlewares.use("/" + name, (_req, res) => {
          res.setHeader("content-type", "text/javascript");
          res.end(source());
        });
    },
    generateBundle(_options, bundle) {
      textFiles = {};
      for (const chunk of Object.values(bundle)) {
        const lang = chunk.type === "chunk" && chunk.facadeModuleId?.startsWith("\0" + CATALOGUE)
          ? languageOf(chunk.facadeModuleId.slice(1 + CATALOGUE.length)) : undefined;
        if (lang) textFiles[lang] = "./" + chunk.fileName;
      }
      this.emitFile({ type: "asset", fileName: "engine-check.js", source: engineCheckSource() });
      this.emitFile({ type: "asset", fileName: "texts-preload.js", source: textsPreloadSource() });
    },
    // tervane-desktop compiles web/dist in; a stamp beside its small built-in page tells its build
    // that the files changed.
    closeBundle() {
      const dist = resolve(root, "dist");
      const hash = createHash("sha256");
      const walk = (dir: string) => {
        for (const f of readdirSync(dir).sort()) {
          const p = join(dir, f);
          if (statSync(p).isDirectory()) walk(p);
          else hash.update(p.slice(dist.length)).update(readFileSync(p));
        }
      };
      try {
        walk(dist);
        writeFileSync(resolve(root, "../desktop/lib/web/front-end.stamp"), hash.digest("hex") + "\n");
      } catch {
        /* no desktop tree beside web/: nothing to tell */
      }
    },
  };
  function languageOf(name: string): Language | undefined {
    return (LANGUAGES as readonly string[]).includes(name) ? (name as Language) : undefined;
  }
  function bootScript(name: string, config: unknown): string {
    return readFileSync(boot(name), "utf8")
      .replace("/*LANGUAGE*/", () => readFileSync(boot("language.js"), "utf8").replace(/^\/\/.*\n/gm, "").trim().split("\n").join("\n  "))
      .replace("/*CONFIG*/null", () => JSON.stringify(config));
  }
  function engineCheckSource(): string {
    return bootScript("engine-check.js", engineCheckConfig(messages));
  }
  function textsPreloadSource(): string {
    return bootScript("texts-preload.js", { languages: [...LANGUAGES], files: textFiles });
  }
}
