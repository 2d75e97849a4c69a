import { useTranslation } from "react-i18next";

import type { TextKey } from "../i18n";

/** A screen not written yet: its title only. */
export function ScreenPlaceholder({ titleKey }: { titleKey: TextKey }) {
  const { t } = useTranslation();
  return <h1 className="m-0 text-xl font-semibold">{t(titleKey)}</h1>;
}
