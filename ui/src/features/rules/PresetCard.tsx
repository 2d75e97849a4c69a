import { Fragment, useId } from "react";
import { useTranslation } from "react-i18next";

import type { PresetRuleset } from "../../bridge/types";
import { Isolated } from "../../components/Isolated";
import { actionClass, actionLabel } from "./ruleWords";

export interface PresetCardProps {
  preset: PresetRuleset;
  active: boolean;
  switchable: boolean;
  onToggle: (preset: PresetRuleset, active: boolean) => void;
}

/** One built-in preset with its switch and a help panel listing its rules, shown on hover or focus. */
export function PresetCard({ preset, active, switchable, onToggle }: PresetCardProps) {
  const { t } = useTranslation();
  const helpId = useId();
  return (
    <div
      data-preset-id={preset.id}
      className={
        "relative flex items-start justify-between gap-3 rounded-2 border px-3 py-2 " +
        (active ? "border-primary-line bg-primary-soft" : "border-line bg-surface")
      }
    >
      <div className="min-w-0">
        <div className="flex items-center gap-2">
          <h3 className="m-0 text-sm font-semibold">
            <Isolated>{preset.name}</Isolated>
          </h3>
          <span className="group">
            <button
              type="button"
              aria-label={t("labels.named", { action: t("rules.presetTooltip"), name: preset.name })}
              aria-describedby={helpId}
              className="flex h-4 w-4 cursor-help items-center justify-center rounded-full bg-surface-2 text-[10px] text-fg-2"
            >
              <span aria-hidden="true">?</span>
            </button>
            <span
              id={helpId}
              role="tooltip"
              className={
                // Out of the layout until shown, and as wide as its card when shown, so
                // that it never widens the screen.
                "absolute inset-x-0 top-full z-40 mt-1 hidden rounded-2 border border-line bg-surface p-3 text-start " +
                "text-xs shadow-2 group-focus-within:block group-hover:block"
              }
            >
              <span className="mb-2 block font-semibold">{t("rules.presetTooltip")}:</span>
              {(preset.rules ?? []).map((rule) => (
                <span key={rule.id} className="mb-2 block">
                  <span className="flex items-center gap-2">
                    <Isolated>{rule.name || rule.id}</Isolated>
                    <span className={actionClass(rule.action)}>{actionLabel(rule.action)}</span>
                  </span>
                  <span className="block font-mono text-fg-2">
                    {rule.conditions.map((c, index) => (
                      <Fragment key={index}>
                        {index > 0 && ", "}
                        {c.type}: <Isolated>{c.value}</Isolated>
                      </Fragment>
                    ))}
                  </span>
                </span>
              ))}
            </span>
          </span>
        </div>
        <p className="m-0 mt-1 text-xs text-fg-2">{preset.description}</p>
      </div>
      <button
        type="button"
        role="switch"
        aria-checked={active}
        aria-label={preset.name}
        className={active ? "tgl on shrink-0" : "tgl shrink-0"}
        disabled={!switchable}
        onClick={() => onToggle(preset, active)}
      >
        <span className="tgl-dot" />
      </button>
    </div>
  );
}
