/// <reference types="vitest/config" />
import { configDefaults } from "vitest/config";
import { defineConfig } from "vite";
import { frontEndBuild } from "./build-tools/vite-plugin";

export default defineConfig({
  base: "./",
  plugins: [frontEndBuild(__dirname)],
  // The page's code is written against React's API and runs on Preact's compatibility layer: a UI
  // runtime of about 20 KiB in place of React's 140, most of what the first view had to parse. The
  // types stay React's (@types/react); the JSX and the imports of "react" and "react-dom" lead to the
  // layer. Without React's fast refresh, the development server reloads the page on a change.
  esbuild: { jsx: "automatic", jsxImportSource: "preact/compat" },
  resolve: {
    alias: [
      { find: /^react-dom\/client$/, replacement: "preact/compat/client" },
      { find: /^react-dom$/, replacement: "preact/compat" },
      { find: /^react$/, replacement: "preact/compat" },
    ],
  },
  build: {
    outDir: "dist",
    assetsDir: "assets",
    target: "chrome111",
    sourcemap: false,
    reportCompressedSize: false,
    // Every engine the page runs in preloads modules itself: the polyfill would only cost the bundle.
    modulePreload: { polyfill: false },
    rollupOptions: {
      output: {
        // The UI runtime is a chunk of its own that the page preloads beside the bundle: the browser
        // compiles the two at once, on two threads, while they arrive.
        manualChunks: (id) => (/\/node_modules\/preact\//.test(id) ? "runtime" : undefined),
        // Each language's catalogue is a chunk of its own: "messages-ru-….js" and so on.
        chunkFileNames: (chunk) =>
          chunk.facadeModuleId?.startsWith("\0virtual:catalogue/") ? "assets/messages-[name]-[hash].js" : "assets/[name]-[hash].js",
      },
    },
  },
  test: {
    include: ["tests/**/*.test.ts"],
    // The two-client run needs the C++ build's bridge program: the e2e stage runs it after that build
    // and names the program; the plain web run, before the build, leaves it out.
    exclude: [...configDefaults.exclude, ...(process.env.QUIL_BOOK_BRIDGE ? [] : ["tests/two_clients.test.ts"])],
    environment: "node",
    // Globals the page has and Debian 12's node 18 lacks: see the file.
    setupFiles: ["tests/node-globals.ts"],
    // A guard against a test that hangs, not a speed check: the QR table takes 1.3 s alone and over
    // 5 s (the default) beside the other files on a loaded machine.
    testTimeout: 30_000,
  },
});
