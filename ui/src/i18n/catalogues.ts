// The compiled-in text catalogues, keyed by language code. English is the
// reference and the fallback for every key another catalogue lacks.

import en from "./locales/en.json";
import ru from "./locales/ru.json";
import type { LanguageCode } from "./languages";

export type Catalogue = typeof en;

/** Nested record of texts; the other catalogues may lack keys English has. */
export interface CatalogueTree {
  [key: string]: string | CatalogueTree;
}

export const CATALOGUES: Partial<Record<LanguageCode, CatalogueTree>> = {
  en,
  ru,
};
