import { useId, useRef } from "react";
import { useTranslation } from "react-i18next";

import type { RoutingRule, RuleCondition } from "../../bridge/types";
import { Button } from "../../components/Button";
import { Modal } from "../../components/Modal";
import { useFocusSuccessor } from "../../components/focus";
import { OptionPicker } from "../../components/OptionPicker";
import { conditionValueProblem } from "../../lib/ruleValues";
import { ACTIONS, CONDITION_TYPES, problemText } from "./ruleWords";

export interface RuleEditorProps {
  draft: RoutingRule;
  adding: boolean;
  /** Whether the values' problems show (after a refused save). */
  showProblems: boolean;
  onChange: (draft: RoutingRule) => void;
  onSave: () => void;
  onClose: () => void;
}

const INPUT =
  "w-full rounded-2 border bg-surface px-3 py-1.5 text-sm text-fg focus:border-primary focus:outline-none focus:ring-2 focus:ring-primary";

/** The modal editor of a rule draft. */
export function RuleEditor({ draft, adding, showProblems, onChange, onSave, onClose }: RuleEditorProps) {
  const { t } = useTranslation();
  const actionLabelId = useId();
  const problemId = useId();
  const conditionsBox = useRef<HTMLDivElement>(null);
  const keepFocus = useFocusSuccessor();
  // A removed condition's place goes to the one that moved up into it, else the one before.
  const removeCondition = (from: Element, index: number) => {
    const control = (i: number, what: string) => conditionsBox.current?.querySelector(`[data-condition="${i}"] [data-part="${what}"]`);
    keepFocus(from, () => [control(index, "remove"), control(index - 1, "remove"), control(index, "value"), control(index - 1, "value")]);
    onChange({ ...draft, conditions: draft.conditions.filter((_, i) => i !== index) });
  };
  const setCondition = (index: number, change: Partial<RuleCondition>) =>
    onChange({ ...draft, conditions: draft.conditions.map((c, i) => (i === index ? { ...c, ...change } : c)) });

  return (
    <Modal title={adding ? t("rules.addRule") : t("rules.editRule")} onClose={onClose} widthClass="max-w-[32rem]">
      <label className="flex flex-col gap-1 text-sm text-fg-1">
        {t("rules.ruleName")}
        <input className={`${INPUT} border-line`} value={draft.name} onChange={(e) => onChange({ ...draft, name: e.target.value })} />
      </label>
      <div className="flex flex-col gap-1 text-sm text-fg-1">
        <span id={actionLabelId}>{t("rules.action")}</span>
        <OptionPicker
          labelId={actionLabelId}
          value={draft.action}
          onChange={(action) => onChange({ ...draft, action })}
          options={ACTIONS.map((a) => ({ value: a.value, label: t(a.key) }))}
        />
      </div>
      <div ref={conditionsBox} className="flex flex-col gap-2 text-sm text-fg-1">
        {t("rules.conditions")}
        {draft.conditions.map((condition, index) => {
          const problem = showProblems ? conditionValueProblem(condition.type, condition.value.trim()) : null;
          const reason = problemText(problem);
          return (
            <div key={index} className="flex flex-col gap-1" data-condition={index}>
              <div className="flex items-center gap-2">
                <OptionPicker
                  className="w-40 shrink-0"
                  label={t("labels.conditionType", { index: index + 1 })}
                  value={condition.type}
                  onChange={(type) => setCondition(index, { type })}
                  options={CONDITION_TYPES.map((c) => ({ value: c.value, label: t(c.key) }))}
                />
                <input
                  className={`${INPUT} font-mono ${problem ? "border-danger" : "border-line"}`}
                  value={condition.value}
                  placeholder=".example.com"
                  data-part="value"
                  aria-invalid={problem ? true : undefined}
                  aria-describedby={reason ? `${problemId}-${index}` : undefined}
                  aria-label={`${t("rules.conditions")} ${index + 1}`}
                  onChange={(e) => setCondition(index, { value: e.target.value })}
                />
                <button
                  type="button"
                  data-part="remove"
                  className="shrink-0 text-xs text-fg-2 hover:text-fg disabled:cursor-not-allowed disabled:opacity-40"
                  disabled={draft.conditions.length === 1}
                  onClick={(e) => removeCondition(e.currentTarget, index)}
                >
                  {t("rules.removeCondition")}
                </button>
              </div>
              {reason && (
                <span id={`${problemId}-${index}`} className="pl-[10.5rem] text-xs text-danger">
                  {reason}
                </span>
              )}
            </div>
          );
        })}
        <button
          type="button"
          className="self-start text-xs text-primary hover:underline"
          onClick={() => onChange({ ...draft, conditions: [...draft.conditions, { type: "domain_suffix", value: "" }] })}
        >
          + {t("rules.addCondition")}
        </button>
      </div>
      <div className="flex justify-end gap-2">
        <Button variant="secondary" onClick={onClose}>
          {t("rules.cancel")}
        </Button>
        <Button onClick={onSave}>{t("rules.save")}</Button>
      </div>
    </Modal>
  );
}
