/// <reference types="vitest/config" />
import react from "@vitejs/plugin-react";
import { defineConfig } from "vite";
import { frontEndBuild } from "./build-tools/vite-plugin";

export default defineConfig({
  base: "./",
  plugins: [react(), frontEndBuild(__dirname)],
  build: {
    outDir: "dist",
    assetsDir: "assets",
    target: "chrome111",
    sourcemap: false,
    reportCompressedSize: false,
  },
  test: {
    include: ["tests/**/*.test.ts"],
    environment: "node",
  },
});
