import { describe, expect, it } from "vitest";

import { CATALOGUES, type CatalogueTree } from "./catalogues";
import { LANGUAGES } from "./languages";
import en from "./locales/en.json";

const NAMESPACES = [
  "app", "nav", "status", "main", "connection", "servers", "subscriptions", "addServer", "addSubscription",
  "settings", "logs", "stats", "browser", "onboarding", "notifications", "rules", "tray", "update", "about",
];

// Keys that every catalogue but English and Russian lacks, showing English.
const LACKED_BEYOND_RUSSIAN = [
  "nav.about",
  "main.upstreamDown.message",
  "main.upstreamDown.cta",
  "logs.cancel",
  "notifications.configReloaded",
  "notifications.serverSwitched",
  "about.title",
  "about.description",
  "about.version",
  "about.freeTitle",
  "about.freeText",
  "about.freeFuture",
];
// Keys that those catalogues carry in the English wording.
const ENGLISH_WORDING = ["subscriptions.truncated", "notifications.coreCrash"];
const RUSSIAN_EXTRA = ["subscriptions.serverCount_few", "subscriptions.serverCount_many"];

function flatten(tree: CatalogueTree, prefix = ""): [string, string][] {
  return Object.entries(tree).flatMap(([key, value]) =>
    typeof value === "string" ? [[prefix + key, value] as [string, string]] : flatten(value, `${prefix}${key}.`),
  );
}

const placeholders = (text: string) => [...text.matchAll(/\{\{(\w+)\}\}/g)].map((m) => m[1]).sort();
const english = new Map(flatten(en));
const englishKeys = [...english.keys()];

function expectedKeys(code: string): string[] {
  if (code === "en") return englishKeys;
  if (code === "ru") {
    const at = englishKeys.indexOf("subscriptions.serverCount_one") + 1;
    return [...englishKeys.slice(0, at), ...RUSSIAN_EXTRA, ...englishKeys.slice(at)];
  }
  return englishKeys.filter((key) => !LACKED_BEYOND_RUSSIAN.includes(key));
}

// The English text a key's placeholders are checked against (plural forms
// against English's "other" form).
const reference = (key: string) => english.get(key.replace(/_(zero|one|two|few|many|other)$/, "_other"))!;

describe("English catalogue", () => {
  it("holds the 202 keys in the 19 namespaces, in order", () => {
    expect(Object.keys(en)).toEqual(NAMESPACES);
    expect(englishKeys).toHaveLength(202);
    expect(englishKeys.filter((key) => key.startsWith("subscriptions.serverCount"))).toEqual([
      "subscriptions.serverCount_one",
      "subscriptions.serverCount_other",
    ]);
  });
});

describe("registered catalogues", () => {
  it("are languages of the list, registered in its order", () => {
    const codes = LANGUAGES.map((l) => l.code) as string[];
    const registered = Object.keys(CATALOGUES);
    expect(registered.every((code) => codes.includes(code))).toBe(true);
    expect(registered).toEqual(codes.filter((code) => registered.includes(code)));
  });
});

// Every registered catalogue is held to its language's rules above; a
// language joins by being registered in catalogues.ts.
describe.each(LANGUAGES.map((l) => l.code).filter((code) => CATALOGUES[code]))("catalogue %s", (code) => {
  const catalogue = CATALOGUES[code];
  const run = it;

  run("holds exactly the keys its coverage fixes, namespaces in order", () => {
    const keys = flatten(catalogue!).map(([key]) => key);
    expect(keys).toEqual(expectedKeys(code));
    const namespaces = Object.keys(catalogue!);
    expect(namespaces).toEqual(NAMESPACES.filter((ns) => namespaces.includes(ns)));
  });

  run("uses English's placeholder names, non-empty texts and the fixed texts", () => {
    for (const [key, text] of flatten(catalogue!)) {
      expect(text.trim(), `${code} ${key}`).not.toBe("");
      expect(placeholders(text), `${code} ${key}`).toEqual(placeholders(reference(key)));
    }
    expect(catalogue!.app).toEqual({ name: "Tessal" });
    expect((catalogue!.browser as CatalogueTree).banner).toMatch(/<code>[^<]+<\/code>/);
    if (code !== "en" && code !== "ru") {
      const texts = new Map(flatten(catalogue!));
      for (const key of ENGLISH_WORDING) expect(texts.get(key), `${code} ${key}`).toBe(english.get(key));
    }
  });
});
