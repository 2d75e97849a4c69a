import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";

import type { AppConfig } from "../../bridge/types";
import { OptionPicker } from "../../components/OptionPicker";
import { SectionCard, SettingRow, ToggleRow } from "../../components/SettingRows";
import { LANGUAGES } from "../../i18n";
import { isDnsServer, parseProxyPort } from "../../lib/settingValues";
import { configStore } from "../../state/config";
import { ROUTING_MODES, saveSetting } from "./saveSetting";
import { SettingField } from "./SettingField";
import { useAutostart } from "./useAutostart";

const REFRESH_HOURS = [0, 1, 2, 4, 8, 12, 24];

type SwitchKey = "tun_mode" | "dns_hijack" | "minimize_to_tray";

const FIELD =
  "rounded-2 border border-line bg-surface px-3 py-1.5 font-mono text-sm text-fg focus:border-primary focus:outline-none focus:ring-2 focus:ring-primary";

export function SettingsScreen() {
  const { t } = useTranslation();
  const config = configStore((s) => s.config);
  const [autostart, changeAutostart] = useAutostart();

  useEffect(() => {
    void configStore.getState().loadConfig();
  }, []);

  const save = (change: Partial<AppConfig>) => void saveSetting(change);
  // A switch shows the position last asked for until its save has ended, so
  // that a second press before the reply flips what the user sees.
  const [asked, setAsked] = useState<Partial<Record<SwitchKey, boolean>>>({});
  const shown = (key: SwitchKey) => asked[key] ?? config[key];
  const flip = (key: SwitchKey) => (on: boolean) => {
    setAsked((before) => ({ ...before, [key]: on }));
    void saveSetting({ [key]: on }).then(() =>
      setAsked((before) => {
        if (before[key] !== on) return before;
        const { [key]: _, ...rest } = before;
        return rest;
      }),
    );
  };
  const dnsProblem = (text: string) => (isDnsServer(text) ? null : t("settings.dnsInvalid"));

  return (
    <div className="mx-auto flex w-full max-w-[42rem] flex-col gap-2 pb-6">
      <h1 className="m-0 text-xl font-semibold">{t("settings.title")}</h1>
      <SectionCard title={t("settings.proxy")}>
        <SettingRow label={t("settings.proxyPort")}>
          <SettingField
            className={`${FIELD} w-28 text-right`}
            inputMode="numeric"
            label={t("settings.proxyPort")}
            stored={String(config.proxy_port)}
            problem={(text) => (parseProxyPort(text) === null ? t("settings.portInvalid") : null)}
            onCommit={(text) => saveSetting({ proxy_port: parseProxyPort(text)! })}
          />
        </SettingRow>
        <SettingRow label={t("settings.routingMode")}>
          <OptionPicker
            className="w-64"
            value={config.routing_mode}
            onChange={(mode) => save({ routing_mode: mode as AppConfig["routing_mode"] })}
            options={ROUTING_MODES.map((m) => ({ value: m.value, label: t(m.key) }))}
          />
        </SettingRow>
      </SectionCard>
      <SectionCard title={t("settings.network")}>
        <ToggleRow label={t("settings.tunMode")} checked={shown("tun_mode")} onChange={flip("tun_mode")} />
        <SettingRow label={t("settings.dnsRemote")}>
          <SettingField
            className={`${FIELD} w-48`}
            label={t("settings.dnsRemote")}
            stored={config.dns_remote}
            problem={dnsProblem}
            onCommit={(text) => saveSetting({ dns_remote: text.trim() })}
          />
        </SettingRow>
        <SettingRow label={t("settings.dnsDirect")}>
          <SettingField
            className={`${FIELD} w-48`}
            label={t("settings.dnsDirect")}
            stored={config.dns_direct}
            problem={dnsProblem}
            onCommit={(text) => saveSetting({ dns_direct: text.trim() })}
          />
        </SettingRow>
        <ToggleRow label={t("settings.dnsHijack")} checked={shown("dns_hijack")} onChange={flip("dns_hijack")} />
      </SectionCard>
      <SectionCard title={t("settings.appearance")}>
        <SettingRow label={t("settings.theme")}>
          <OptionPicker
            className="w-40"
            value={config.theme}
            onChange={(theme) => save({ theme: theme as AppConfig["theme"] })}
            options={[
              { value: "system", label: t("settings.themeSystem") },
              { value: "light", label: t("settings.themeLight") },
              { value: "dark", label: t("settings.themeDark") },
            ]}
          />
        </SettingRow>
        <SettingRow label={t("settings.language")}>
          <OptionPicker
            className="w-48"
            value={config.language}
            onChange={(language) => save({ language })}
            options={LANGUAGES.map(({ code, label }) => ({ value: code, label }))}
          />
        </SettingRow>
      </SectionCard>
      <SectionCard title={t("settings.behavior")}>
        <ToggleRow label={t("settings.autostart")} checked={autostart} onChange={(on) => void changeAutostart(on)} />
        <ToggleRow label={t("settings.minimizeToTray")} checked={shown("minimize_to_tray")} onChange={flip("minimize_to_tray")} />
        <SettingRow label={t("settings.subRefreshInterval")}>
          <OptionPicker
            className="w-40"
            value={String(config.subscription_refresh_hours)}
            onChange={(hours) => save({ subscription_refresh_hours: Number.parseInt(hours, 10) })}
            options={REFRESH_HOURS.map((hours) => ({
              value: String(hours),
              label:
                hours === 0
                  ? t("settings.subRefreshDisabled")
                  : `${hours} ${hours === 1 ? t("settings.subRefreshHour") : t("settings.subRefreshHours")}`,
            }))}
          />
        </SettingRow>
      </SectionCard>
    </div>
  );
}
