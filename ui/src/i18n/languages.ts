// The interface languages, in the order of the Settings screen's picker. The
// labels are each language's own name and are the same in every language.

export const LANGUAGES = [
  { code: "en", label: "English" },
  { code: "ru", label: "Русский" },
  { code: "zh", label: "中文" },
  { code: "ja", label: "日本語" },
  { code: "ko", label: "한국어" },
  { code: "es", label: "Español" },
  { code: "de", label: "Deutsch" },
  { code: "it", label: "Italiano" },
  { code: "fr", label: "Français" },
  { code: "be", label: "Беларуская" },
  { code: "kk", label: "Қазақша" },
  { code: "tg", label: "Тоҷикӣ" },
  { code: "uz", label: "O'zbekcha" },
  { code: "az", label: "Azərbaycan" },
  { code: "tr", label: "Türkçe" },
  { code: "fa", label: "فارسی" },
  { code: "ar", label: "العربية" },
  { code: "pt", label: "Português" },
  { code: "uk", label: "Українська" },
  { code: "hi", label: "हिन्दी" },
  { code: "id", label: "Bahasa Indonesia" },
  { code: "vi", label: "Tiếng Việt" },
  { code: "th", label: "ไทย" },
  { code: "pl", label: "Polski" },
] as const;

export type LanguageCode = (typeof LANGUAGES)[number]["code"];

/** The languages written right to left. */
export const RIGHT_TO_LEFT: readonly string[] = ["fa", "ar"];

/** The writing direction of `code`, for the document's `dir`. */
export function textDirection(code: string): "rtl" | "ltr" {
  return RIGHT_TO_LEFT.includes(code) ? "rtl" : "ltr";
}
