import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";

import { appVersion, invokeCommand } from "../../bridge/invoke";

/** The build date: the first ten characters (year-month-day) of the RFC 3339 build time. */
export function buildDate(built: string | undefined): string {
  return (built ?? "").slice(0, 10);
}

export function AboutScreen() {
  const { t } = useTranslation();
  const [version, setVersion] = useState("");
  const [date, setDate] = useState("");

  useEffect(() => {
    let live = true;
    appVersion().then(
      (v) => live && setVersion(v),
      () => undefined,
    );
    invokeCommand("get_build_info").then(
      (info) => live && setDate(buildDate(info?.built)),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, []);

  return (
    <div className="mx-auto flex w-full max-w-[42rem] flex-col gap-6 pb-6">
      <div className="flex flex-col gap-3">
        <h1 className="m-0 text-2xl font-bold">{t("about.title")}</h1>
        <p className="m-0 text-fg-1">{t("about.description")}</p>
        <p className="m-0 text-sm text-fg-2" data-testid="version-line">
          {t("about.version")} <span className="font-mono text-fg">{version}</span>
          {date && <span className="font-mono"> ({date})</span>}
        </p>
      </div>
      <section className="flex flex-col gap-2">
        <h2 className="section-label">{t("about.freeTitle")}</h2>
        <p className="m-0 text-fg-1">{t("about.freeText")}</p>
        <p className="m-0 text-fg-1">{t("about.freeFuture")}</p>
      </section>
    </div>
  );
}
