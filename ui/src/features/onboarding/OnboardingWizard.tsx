import { useTranslation } from "react-i18next";

import { Button } from "../../components/Button";
import { ONBOARDING_DONE_KEY } from "./onboarding";

/** The first-run wizard; for now its first and last words only. */
export function OnboardingWizard() {
  const { t } = useTranslation();
  return (
    <div className="flex h-full items-center justify-center bg-surface-2">
      <div className="flex w-full max-w-[32rem] flex-col items-center gap-4 rounded-3 bg-surface p-8 text-center shadow-2">
        <h1 className="m-0 text-2xl font-semibold">{t("onboarding.title")}</h1>
        <p className="m-0 text-fg-2">{t("onboarding.description")}</p>
        <Button
          onClick={() => {
            window.localStorage.setItem(ONBOARDING_DONE_KEY, "true");
            window.location.reload();
          }}
        >
          {t("onboarding.startUsing")}
        </Button>
      </div>
    </div>
  );
}
