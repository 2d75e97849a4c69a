// Copies the shipped fonts out of their packages into public/fonts/ under the
// names the style sheet asks for, each package's licence beside them. Run
// before every build and dev server start; the copies are not committed.
import { copyFileSync, mkdirSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const root = join(dirname(fileURLToPath(import.meta.url)), "..");
const modules = join(root, "node_modules");
const target = join(root, "public", "fonts");

const copies = [
  ["@fontsource-variable/inter-tight/files/inter-tight-latin-wght-normal.woff2", "InterTight-Variable.woff2"],
  ["@fontsource-variable/inter-tight/files/inter-tight-latin-wght-italic.woff2", "InterTight-Italic-Variable.woff2"],
  ["@fontsource-variable/inter-tight/LICENSE", "InterTight-LICENSE.txt"],
  ["@fontsource-variable/jetbrains-mono/files/jetbrains-mono-latin-wght-normal.woff2", "JetBrainsMono-Variable.woff2"],
  ["@fontsource-variable/jetbrains-mono/files/jetbrains-mono-latin-wght-italic.woff2", "JetBrainsMono-Italic-Variable.woff2"],
  ["@fontsource-variable/jetbrains-mono/LICENSE", "JetBrainsMono-LICENSE.txt"],
  ["country-flag-emoji-polyfill/dist/TwemojiCountryFlags.woff2", "TwemojiCountryFlags.woff2"],
  ["country-flag-emoji-polyfill/LICENSE.md", "TwemojiCountryFlags-LICENSE.txt"],
];

mkdirSync(target, { recursive: true });
for (const [from, to] of copies) {
  copyFileSync(join(modules, from), join(target, to));
}
