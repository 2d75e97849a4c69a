// The page's one translation layer: every catalogue in memory, English as the
// start and fallback language, ready before the first render.

import i18next from "i18next";
import { initReactI18next } from "react-i18next";

import { CATALOGUES } from "./catalogues";
import { LANGUAGES } from "./languages";

export type { Catalogue } from "./catalogues";
export { LANGUAGES, type LanguageCode } from "./languages";

export const i18n = i18next.createInstance();

const resources = Object.fromEntries(
  LANGUAGES.filter(({ code }) => CATALOGUES[code]).map(({ code }) => [
    code,
    { translation: CATALOGUES[code]! },
  ]),
);

void i18n.use(initReactI18next).init({
  resources,
  lng: "en",
  fallbackLng: "en",
  // Catalogues are compiled in: initialisation completes inside this call.
  initAsync: false,
  nsSeparator: false,
  keySeparator: ".",
  returnNull: false,
  interpolation: { escapeValue: false },
  // A placeholder that the values do not name stays as written.
  missingInterpolationHandler: (text: string, match: RegExpExecArray) => match[0] ?? text,
  react: { useSuspense: false },
  showSupportNotice: false,
});

/** Looks `key` up in the active language at the moment of the call. */
export function translate(key: string, values?: Record<string, unknown>): string {
  return (i18n.t as (key: string, values?: Record<string, unknown>) => string)(key, values);
}

/** Makes `code` the active language; the switch is complete when this returns. */
export function changeLanguage(code: string): void {
  void i18n.changeLanguage(code);
}

export function activeLanguage(): string {
  return i18n.language;
}
