import { useTranslation } from "react-i18next";

import type { RoutingRule } from "../../bridge/types";
import { Isolated } from "../../components/Isolated";
import { translateNaming } from "../../i18n";
import { actionClass, actionLabel } from "./ruleWords";

export interface RuleCardProps {
  rule: RoutingRule;
  presetName?: string;
  switchable: boolean;
  onToggle: (rule: RoutingRule) => void;
  onEdit: (rule: RoutingRule) => void;
  onDelete: (rule: RoutingRule) => void;
}

/** One rule: switch, name, action, and either its preset's badge or Edit and Delete, named with the rule. */
export function RuleCard({ rule, presetName, switchable, onToggle, onEdit, onDelete }: RuleCardProps) {
  const { t } = useTranslation();
  const label = rule.name || rule.id;
  return (
    <div
      data-rule-id={rule.id}
      className="flex flex-col gap-2 rounded-2 border border-line bg-surface px-3 py-2 shadow-1"
      style={{ opacity: rule.enabled ? 1 : 0.5 }}
    >
      <div className="flex items-center gap-3">
        <button
          type="button"
          role="switch"
          aria-checked={rule.enabled}
          aria-label={label}
          className={rule.enabled ? "tgl on" : "tgl"}
          disabled={!switchable}
          onClick={() => onToggle(rule)}
        >
          <span className="tgl-dot" />
        </button>
        <Isolated className="min-w-0 flex-1 truncate font-medium">{label}</Isolated>
        <span className={actionClass(rule.action)}>{actionLabel(rule.action)}</span>
        {rule.preset_id ? (
          <span className="rounded-1 bg-primary-soft px-2 py-0.5 text-xs text-primary">
            {translateNaming("rules.presetBadge", { name: presetName ?? rule.preset_id })}
          </span>
        ) : (
          <>
            <button
              type="button"
              className="b sm"
              aria-label={t("labels.named", { action: t("rules.editRule"), name: label })}
              onClick={() => onEdit(rule)}
            >
              {t("rules.editRule")}
            </button>
            <button
              type="button"
              className="b sm text-danger"
              data-action="delete"
              aria-label={t("labels.named", { action: t("rules.deleteRule"), name: label })}
              onClick={() => onDelete(rule)}
            >
              {t("rules.deleteRule")}
            </button>
          </>
        )}
      </div>
      <div className="flex flex-wrap gap-1.5">
        {rule.conditions.map((condition, index) => (
          <span key={index} className="cond-chip">
            {condition.type}:<Isolated>{condition.value}</Isolated>
          </span>
        ))}
      </div>
    </div>
  );
}
