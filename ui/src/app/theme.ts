// The theme classes on the document element: `app` always, `light` when the
// light palette is in force.

import type { Theme } from "../bridge/types";

const DARK_QUERY = "(prefers-color-scheme: dark)";

function systemPrefersDark(): boolean {
  return typeof window.matchMedia === "function" && window.matchMedia(DARK_QUERY).matches;
}

/** Sets the classes for `theme`; "system" follows the preference of this moment. */
export function applyTheme(theme: Theme | string): void {
  const root = document.documentElement;
  root.classList.add("app");
  const light = theme === "light" || (theme === "system" && !systemPrefersDark());
  root.classList.toggle("light", light);
}

/**
 * Applies `theme` and, while it is "system", keeps following the system's
 * colour-scheme preference. Returns the function that ends the watch.
 */
export function followTheme(theme: Theme | string): () => void {
  applyTheme(theme);
  if (theme !== "system" || typeof window.matchMedia !== "function") return () => {};
  const query = window.matchMedia(DARK_QUERY);
  const onChange = () => applyTheme("system");
  query.addEventListener("change", onChange);
  return () => query.removeEventListener("change", onChange);
}

/** The status bar's cycle: light, dark, system, light again. */
export function nextTheme(theme: Theme | string): Theme {
  if (theme === "light") return "dark";
  if (theme === "dark") return "system";
  return "light";
}
