import { describe, expect, it } from "vitest";

import en from "./locales/en.json";
import { createTranslationLayer, i18n, translate, translateNaming, type TextKey } from "./index";

// Small catalogues for languages whose plural rules have categories that
// their catalogues do not carry (only _one and _other, as the coverage rules
// require of every catalogue but Russian).
const stand_ins = {
  en,
  uk: { nav: { main: "Головна" }, subscriptions: { serverCount_one: "{{count}} сервер (uk)", serverCount_other: "{{count}} серверів (uk)" } },
  ar: { subscriptions: { serverCount_one: "خادم واحد {{count}}", serverCount_other: "{{count}} خوادم" } },
  zh: { subscriptions: { serverCount_one: "{{count}} 个服务器 (one)", serverCount_other: "{{count}} 个服务器" } },
};

describe("translate", () => {
  it("fills placeholders: numbers plainly, null and empty as nothing, unknown names kept, controls written out", () => {
    const rows: { key: TextKey; values: Record<string, unknown>; text: string }[] = [
      { key: "servers.count", values: { filtered: 3, total: 1200 }, text: "3 of 1200 servers" },
      { key: "notifications.serverSwitched", values: { server: null }, text: "Switched to ." },
      { key: "notifications.serverSwitched", values: { server: "" }, text: "Switched to ." },
      { key: "subscriptions.hoursMinutesAgo", values: { hours: 2 }, text: "2 h. {{minutes}} min. ago" },
      { key: "servers.deleteConfirm", values: { name: "<b>x</b>" }, text: 'Delete server "<b>x</b>"?' },
      // A name quoted in a toast or a dialog stays one line.
      {
        key: "notifications.serverSwitched",
        values: { server: "A\r\n[2026-12-17T18:00:00.000Z] [ERROR] forged\u2028line\u001b[0m" },
        text: "Switched to A\\r\\n[2026-12-17T18:00:00.000Z] [ERROR] forged\\u{2028}line\\u{1b}[0m.",
      },
    ];
    for (const row of rows) expect(translate(row.key, row.values), row.key).toBe(row.text);
  });

  it("quotes names isolated and written out, and fills the other values as translate does", () => {
    const rows: { key: TextKey; names: Record<string, string>; values?: Record<string, unknown>; text: string }[] = [
      { key: "notifications.serverSwitched", names: { server: "m\u2069\u202Egnp.exe" }, text: "Switched to \u2068m\\u{2069}\\u{202e}gnp.exe\u2069." },
      { key: "rules.ruleToggled", names: { name: "a\r\nb" }, values: { state: "On\n" }, text: "Rule \u2068a\\r\\nb\u2069 On\\n" },
      { key: "rules.ruleToggled", names: { name: "" }, values: { state: "Enabled" }, text: "Rule  Enabled" },
      // What a name holds is shown as it is, never filled in or taken for a pattern.
      { key: "servers.deleteConfirm", names: { name: "{{name}} $& <i>" }, text: 'Delete server "\u2068{{name}} $& <i>\u2069"?' },
      { key: "labels.named", names: { name: "x" }, values: { action: 3 }, text: "3: \u2068x\u2069" },
    ];
    for (const row of rows) expect(translateNaming(row.key, row.names, row.values), row.key).toBe(row.text);
  });

  it("answers a key missing everywhere with its path, or with the default text given", () => {
    // The Logs screen asks for "logs." and the entry's level word, known or not.
    const level = "logs.debug" as TextKey;
    expect(translate(level)).toBe("logs.debug");
    expect(translate(level, { defaultValue: "debug" })).toBe("debug");
    expect(translate("logs.warning", { defaultValue: "warning" })).toBe("Warning");
  });

  it("switches language inside the call and falls back to English per key", () => {
    const layer = createTranslationLayer(stand_ins);
    void layer.changeLanguage("uk");
    expect(layer.language).toBe("uk");
    expect(layer.t("nav.main")).toBe("Головна");
    expect(layer.t("nav.about")).toBe("About");
    void layer.changeLanguage("xx");
    expect(layer.t("nav.main")).toBe("Main");
  });

  it("chooses plural forms by each language's rules, falling back to the English form of the same count", () => {
    const layer = createTranslationLayer({ ...stand_ins, ru: i18n.getResourceBundle("ru", "translation") });
    const rows: [string, number, string][] = [
      ["en", 0, "0 servers"],
      ["en", 1, "1 server"],
      ["en", 2, "2 servers"],
      ["ru", 1, "1 сервер"],
      ["ru", 21, "21 сервер"],
      ["ru", 3, "3 сервера"],
      ["ru", 5, "5 серверов"],
      ["ru", 11, "11 серверов"],
      ["ru", 1.5, "1.5 сервера"],
      ["uk", 1, "1 сервер (uk)"],
      ["uk", 3, "3 servers"],
      ["uk", 5, "5 servers"],
      ["ar", 0, "0 servers"],
      ["ar", 1, "خادم واحد 1"],
      ["ar", 2, "2 servers"],
      ["ar", 11, "11 servers"],
      ["ar", 100, "100 خوادم"],
      ["zh", 1, "1 个服务器"],
      ["zh", 7, "7 个服务器"],
    ];
    for (const [code, count, text] of rows) {
      void layer.changeLanguage(code);
      expect(layer.t("subscriptions.serverCount", { count }), `${code} ${count}`).toBe(text);
    }
  });
});

describe("the document's language", () => {
  it("follows the active language, right to left for Persian and Arabic", () => {
    const html = document.documentElement;
    const rows: [string, string][] = [
      ["fa", "rtl"],
      ["de", "ltr"],
      ["ar", "rtl"],
      ["en", "ltr"],
    ];
    for (const [code, dir] of rows) {
      void i18n.changeLanguage(code);
      expect([html.lang, html.dir], code).toEqual([code, dir]);
    }
  });
});
