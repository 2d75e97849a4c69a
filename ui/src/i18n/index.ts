// The page's one translation layer: every catalogue in memory, English as the
// start and fallback language, ready before the first render.

import i18next, { type i18n as I18n, type ParseKeys } from "i18next";
import { initReactI18next } from "react-i18next";

import { isolateInText } from "../lib/bidi";
import { escapeControls } from "../lib/escape";
import { CATALOGUES, type CatalogueTree } from "./catalogues";
import { LANGUAGES, textDirection } from "./languages";

export type { Catalogue, CatalogueTree } from "./catalogues";
export { LANGUAGES, textDirection, type LanguageCode } from "./languages";

/** A text key of the English catalogue (plural keys by their base name). */
export type TextKey = ParseKeys;

/**
 * Builds a translation layer over `catalogues` (code -> nested texts) with the
 * page's lookup rules. Ready when it returns: the catalogues are in memory.
 */
export function createTranslationLayer(catalogues: Record<string, CatalogueTree>): I18n {
  const layer = i18next.createInstance();
  void layer.use(initReactI18next).init({
    resources: Object.fromEntries(Object.entries(catalogues).map(([code, tree]) => [code, { translation: tree }])),
    lng: "en",
    fallbackLng: "en",
    initAsync: false,
    nsSeparator: false,
    keySeparator: ".",
    returnNull: false,
    // A value put into a text (a server's, a rule's or a subscription's name,
    // a core message) has its control characters and line separators written
    // out, so that a toast, a dialog or a label quoting it stays one line.
    // React escapes markup itself.
    interpolation: { escapeValue: true, escape: escapeControls },
    // A placeholder that the values do not name stays as written.
    missingInterpolationHandler: (text: string, match: RegExpExecArray) => match[0] ?? text,
    react: { useSuspense: false },
    showSupportNotice: false,
  });
  return layer;
}

export const i18n = createTranslationLayer(
  Object.fromEntries(LANGUAGES.flatMap(({ code }) => (CATALOGUES[code] ? [[code, CATALOGUES[code]]] : []))),
);

// The document says which language it is in and which way it is written, for
// the browser's layout, fonts and screen readers.
function markDocument(code: string): void {
  if (typeof document === "undefined") return;
  document.documentElement.lang = code;
  document.documentElement.dir = textDirection(code);
}
i18n.on("languageChanged", markDocument);
markDocument(i18n.language);

/** Looks `key` up in the active language at the moment of the call. */
export function translate(key: TextKey, values?: Record<string, unknown>): string {
  return (i18n.t as (key: string, values?: Record<string, unknown>) => string)(key, values);
}

/**
 * Looks `key` up with `names` quoted in it: texts from outside (a server's, a
 * rule's or a subscription's name) that the message is drawn around. Each is
 * written by the escape rule, as every value is, and isolated from the text
 * around it, so that its direction and its bidirectional controls stay
 * inside it. `values` are filled in as `translate` fills them.
 */
export function translateNaming(key: TextKey, names: Record<string, string>, values: Record<string, unknown> = {}): string {
  const written = (value: unknown) => (typeof value === "string" ? escapeControls(value) : value);
  return translate(key, {
    ...Object.fromEntries(Object.entries(values).map(([name, value]) => [name, written(value)])),
    ...Object.fromEntries(Object.entries(names).map(([name, text]) => [name, isolateInText(escapeControls(text))])),
    // Every value is written out above; the isolating marks must stay as they are.
    interpolation: { escapeValue: false },
  });
}

/**
 * Looks up `key`, which the catalogues may not hold, and answers `defaultText`
 * (with its placeholders filled) when none of them does.
 */
export function translateOr(key: string, defaultText: string, values?: Record<string, unknown>): string {
  return (i18n.t as (key: string, values?: Record<string, unknown>) => string)(key, { ...values, defaultValue: defaultText });
}

/** Makes `code` the active language; the switch is complete when this returns. */
export function changeLanguage(code: string): void {
  void i18n.changeLanguage(code);
}

export function activeLanguage(): string {
  return i18n.language;
}
