import { describe, expect, it } from "vitest";

import { CATALOGUES, type CatalogueTree } from "./catalogues";
import { createTranslationLayer } from "./index";
import { LANGUAGES } from "./languages";
import en from "./locales/en.json";

const NAMESPACES = [
  "app", "nav", "status", "main", "connection", "servers", "subscriptions", "addServer", "addSubscription",
  "settings", "logs", "stats", "browser", "onboarding", "notifications", "rules", "tray", "update", "about", "labels",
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

const markup = (text: string) => text.match(/<code>[^<]*<\/code>|<[^>]*>/g) ?? [];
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
  // 202 keys, five that tell why a rule value is refused and that the
  // first-run port check could not run, the leak check's warning, seven
  // names of controls that show only a glyph or need their row's name, the
  // reasons a port or DNS setting is refused, the refusal of a subscription
  // already added and the wizard's import counts.
  it("holds the 221 keys in the 20 namespaces, in order", () => {
    expect(Object.keys(en)).toEqual(NAMESPACES);
    expect(englishKeys).toHaveLength(221);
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

  it("cover every language of the list", () => {
    expect(Object.keys(CATALOGUES)).toEqual(LANGUAGES.map((l) => l.code));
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
      expect(text.includes("\n"), `${code} ${key} line break`).toBe(reference(key).includes("\n"));
    }
    expect(catalogue!.app).toEqual({ name: "Tessal" });
    expect((catalogue!.browser as CatalogueTree).banner).toMatch(/<code>[^<]+<\/code>/);
    // The banner is inserted as markup: the command element stays as English
    // has it and no other markup creeps in.
    expect(markup((catalogue!.browser as CatalogueTree).banner as string)).toEqual(markup(en.browser.banner));
    if (code !== "en" && code !== "ru") {
      const texts = new Map(flatten(catalogue!));
      for (const key of ENGLISH_WORDING) expect(texts.get(key), `${code} ${key}`).toBe(english.get(key));
    }
  });

  // Short technical words ("Proxy", "URL", "TUN") may read as in English; a
  // catalogue left largely in English is a mistake.
  run("is written in its own language", () => {
    if (code === "en") return;
    const texts = flatten(catalogue!);
    const asEnglish = texts.filter(([key, text]) => english.get(key) === text).length;
    expect(asEnglish / texts.length).toBeLessThan(0.2);
  });
});

describe("catalogues through the translation layer", () => {
  const layer = createTranslationLayer(CATALOGUES);
  // Keys come from the tables above as plain strings.
  const lookup = layer.t as (key: string, values?: Record<string, unknown>) => string;
  const t = (code: string, key: string, values?: Record<string, unknown>) => {
    void layer.changeLanguage(code);
    return lookup(key, values);
  };

  it("show English for the keys the catalogues lack and their own texts elsewhere", () => {
    for (const code of LANGUAGES.map((l) => l.code).filter((c) => c !== "en" && c !== "ru")) {
      for (const key of [...LACKED_BEYOND_RUSSIAN, ...ENGLISH_WORDING]) {
        expect(t(code, key), `${code} ${key}`).toBe(english.get(key));
      }
      expect(t(code, "nav.main"), code).not.toBe(english.get("nav.main"));
    }
  });

  it("pick plural forms by the language's rules, English where the catalogue lacks the category", () => {
    const rows: [string, number, string][] = [
      ["uk", 1, "1 сервер"],
      ["uk", 3, "3 servers"],
      ["uk", 5, "5 servers"],
      ["uk", 21, "21 сервер"],
      ["ru", 3, "3 сервера"],
      ["ru", 5, "5 серверов"],
      ["pl", 1, "1 serwer"],
      ["pl", 2, "2 servers"],
      ["ar", 1, "1 خادم"],
      ["ar", 2, "2 servers"],
      ["ar", 100, "100 خادم"],
      ["zh", 1, "1 个服务器"],
      ["ja", 1, "1 台のサーバー"],
      ["fr", 0, "0 serveur"],
      ["fr", 2, "2 serveurs"],
      ["de", 1, "1 Server"],
      ["es", 1000000, "1000000 servers"],
    ];
    for (const [code, count, text] of rows) {
      expect(t(code, "subscriptions.serverCount", { count }), `${code} ${count}`).toBe(text);
    }
  });

  it("fill a message with texts of the same language", () => {
    const state = t("de", "rules.enabled");
    expect(t("de", "rules.ruleToggled", { name: "Werbung", state })).toBe("Regel Werbung aktiviert");
    expect(t("uk", "nav.about")).toBe("About");
    expect(t("fr", "settings.routingModeSet", { mode: t("fr", "settings.routingDirect") })).toBe(
      "Mode de routage\u00a0: Direct (sans proxy)",
    );
  });
});
