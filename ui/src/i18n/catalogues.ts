// The compiled-in text catalogues, keyed by language code. English is the
// reference and the fallback for every key another catalogue lacks.

import en from "./locales/en.json";
import ru from "./locales/ru.json";
import zh from "./locales/zh.json";
import ja from "./locales/ja.json";
import ko from "./locales/ko.json";
import es from "./locales/es.json";
import de from "./locales/de.json";
import it from "./locales/it.json";
import fr from "./locales/fr.json";
import be from "./locales/be.json";
import kk from "./locales/kk.json";
import tg from "./locales/tg.json";
import uz from "./locales/uz.json";
import az from "./locales/az.json";
import tr from "./locales/tr.json";
import fa from "./locales/fa.json";
import ar from "./locales/ar.json";
import pt from "./locales/pt.json";
import uk from "./locales/uk.json";
import hi from "./locales/hi.json";
import id from "./locales/id.json";
import vi from "./locales/vi.json";
import th from "./locales/th.json";
import pl from "./locales/pl.json";
import type { LanguageCode } from "./languages";

export type Catalogue = typeof en;

/** Nested record of texts; the other catalogues may lack keys English has. */
export interface CatalogueTree {
  [key: string]: string | CatalogueTree;
}

export const CATALOGUES: Record<LanguageCode, CatalogueTree> = {
  en,
  ru,
  zh,
  ja,
  ko,
  es,
  de,
  it,
  fr,
  be,
  kk,
  tg,
  uz,
  az,
  tr,
  fa,
  ar,
  pt,
  uk,
  hi,
  id,
  vi,
  th,
  pl,
};
