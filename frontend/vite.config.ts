import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";

// The build settings of the program reach the page through these variables (the CMake build
// sets them); the fallbacks match the program's own defaults.
const setting = (name: string, fallback: string) => JSON.stringify(process.env[name] || fallback);

export default defineConfig({
  plugins: [react()],
  base: "/",
  define: {
    __VESK_ACCOUNT_DOMAIN__: setting("VESK_ACCOUNT_DOMAIN", "account.vesk.run"),
    __VESK_DEFAULT_RELAY_URL__: setting("VESK_DEFAULT_RELAY_URL", "wss://relay.vesk.run/agent"),
    __VESK_DEFAULT_ZUNDRA_URL__: setting("VESK_DEFAULT_ZUNDRA_URL", "https://zundra.vesk.run"),
  },
  build: {
    outDir: process.env.VESK_FRONTEND_OUT_DIR || "dist",
    emptyOutDir: true,
    // One script module and one style sheet, no inline data: the shell serves the page under a
    // strict content security policy.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
  },
  test: {
    include: ["tests/unit/**/*.test.ts"],
    environment: "node",
  },
});
