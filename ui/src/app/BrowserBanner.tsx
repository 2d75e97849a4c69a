import { useTranslation } from "react-i18next";

/** The yellow strip shown when no desktop host is present. */
export function BrowserBanner() {
  const { t } = useTranslation();
  return (
    <div
      role="note"
      className="w-full bg-[#eab308] px-3 py-1 text-center text-xs font-bold text-[#713f12]"
      // The catalogue text carries a code element.
      dangerouslySetInnerHTML={{ __html: t("browser.banner") }}
    />
  );
}
