// Build-time steps of the front end: the catalogues compiled into a module ("virtual:catalogues"), and
// "engine-check.js" written with its configuration (the lowest Chromium, the texts it shows in the
// three languages), since the page's policy forbids inline scripts and the check needs nothing else.
import { createHash } from "node:crypto";
import { readFileSync, readdirSync, statSync, writeFileSync } from "node:fs";
import { join, resolve } from "node:path";
import type { Plugin } from "vite";
import { LANGUAGES, compileAll, compileTexts, merge, readSources } from "./catalogues";

const VIRTUAL = "virtual:catalogues";
const RESOLVED = "\0" + VIRTUAL;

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
  const engineCheck = resolve(root, "src/boot/engine-check.js");
  return {
    name: "tervane-front-end",
    resolveId(id) {
      return id === VIRTUAL ? RESOLVED : null;
    },
    load(id) {
      if (id !== RESOLVED) return null;
      for (const lang of LANGUAGES) for (const f of readSources(messages, lang)) this.addWatchFile(resolve(messages, lang, f.name));
      // A JSON text parses far faster than the same object literal compiles, in every engine.
      return `export default JSON.parse(${JSON.stringify(JSON.stringify(compileAll(messages)))});`;
    },
    configureServer(server) {
      server.middlewares.use("/engine-check.js", (_req, res) => {
        res.setHeader("content-type", "text/javascript");
        res.end(engineCheckSource());
      });
    },
    generateBundle() {
      this.emitFile({ type: "asset", fileName: "engine-check.js", source: engineCheckSource() });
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
  function engineCheckSource(): string {
    const src = readFileSync(engineCheck, "utf8");
    return src.replace("/*CONFIG*/null", JSON.stringify(engineCheckConfig(messages)));
  }
}
