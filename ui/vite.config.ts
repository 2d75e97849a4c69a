import react from "@vitejs/plugin-react";
import { defineConfig } from "vitest/config";

export default defineConfig({
  plugins: [react()],
  // Relative asset paths would break on nested routes such as /servers; the
  // host serves the build from its origin's root.
  base: "/",
  build: {
    outDir: "dist",
    // One script and one style sheet, no inline code: the page's policy admits
    // scripts from its own origin only.
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    chunkSizeWarningLimit: 1024,
  },
  server: {
    port: 1420,
    strictPort: true,
    host: "127.0.0.1",
    // The path words of masked addresses are the core's file (lib/url.ts).
    fs: { allow: [".", "../src/base/url_path_words.json"] },
  },
  preview: { port: 4173, strictPort: false, host: "127.0.0.1" },
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.{ts,tsx}"],
    setupFiles: ["src/testing/setup.ts"],
    restoreMocks: true,
    // A screen test renders the whole screen in jsdom, which takes seconds of
    // its own on a busy machine; 5 s (the default) is not a bound on our code.
    testTimeout: 30_000,
  },
});
