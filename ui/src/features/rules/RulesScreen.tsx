import { ClipboardList } from "lucide-react";
import { useMemo, useRef, useState } from "react";
import { useTranslation } from "react-i18next";

import { invokeCommand } from "../../bridge/invoke";
import type { PresetRuleset, RoutingRule } from "../../bridge/types";
import { Button } from "../../components/Button";
import { ConfirmDialog } from "../../components/ConfirmDialog";
import { neighbours, useFocusSuccessor } from "../../components/focus";
import { translate, translateNaming } from "../../i18n";
import { conditionValueProblem } from "../../lib/ruleValues";
import { configStore } from "../../state/config";
import { connectionStore } from "../../state/connection";
import { notify } from "../../state/notifications";
import { PresetCard } from "./PresetCard";
import { RuleCard } from "./RuleCard";
import { RuleEditor } from "./RuleEditor";
import { newRule } from "./ruleWords";
import { change, useRules } from "./useRules";

/** Asks the core to apply the changed rules to the running connection, when there is one. */
async function reloadWhenConnected(): Promise<void> {
  const connection = connectionStore.getState();
  if (connection.connectionState === "Connected") await connection.reloadConfig();
}

export function RulesScreen() {
  const { t } = useTranslation();
  const routingMode = configStore((s) => s.config.routing_mode);
  const { rules, presets, reread } = useRules();
  const [draft, setDraft] = useState<RoutingRule | null>(null);
  const [adding, setAdding] = useState(false);
  const [showProblems, setShowProblems] = useState(false);
  const [pendingDelete, setPendingDelete] = useState<RoutingRule | null>(null);
  const deleteOpener = useRef<Element | null>(null);
  const addButton = useRef<HTMLButtonElement>(null);
  const keepFocus = useFocusSuccessor();

  const rulesMode = routingMode === "rules";
  const presetNames = useMemo(() => new Map(presets.map((p) => [p.id, p.name])), [presets]);
  const activePresets = useMemo(() => new Set(rules.flatMap((r) => (r.preset_id ? [r.preset_id] : []))), [rules]);

  const openEditor = (rule: RoutingRule, isNew: boolean) => {
    setDraft(rule);
    setAdding(isNew);
    setShowProblems(false);
  };
  const closeEditor = () => {
    setDraft(null);
    setAdding(false);
  };

  const save = async () => {
    if (!draft) return;
    // Blanks around a value would make it match nothing; the trimmed value is stored.
    const rule = { ...draft, conditions: draft.conditions.map((c) => ({ ...c, value: c.value.trim() })) };
    if (rule.conditions.length === 0 || rule.conditions.some((c) => c.value === "")) {
      setShowProblems(true);
      notify("warning", translate("rules.emptyConditions"));
      return;
    }
    if (rule.conditions.some((c) => conditionValueProblem(c.type, c.value) !== null)) {
      setShowProblems(true);
      return;
    }
    const wasAdding = adding;
    if (!(await change(() => invokeCommand(wasAdding ? "add_routing_rule" : "update_routing_rule", { rule })))) return;
    closeEditor();
    await reread();
    notify("info", translate("rules.ruleSaved"));
    // A new rule is stored disabled, so the running routing does not change.
    if (!wasAdding) await reloadWhenConnected();
  };

  const toggleRule = async (rule: RoutingRule) => {
    const enabled = !rule.enabled;
    if (!(await change(() => invokeCommand("update_routing_rule", { rule: { ...rule, enabled } })))) return;
    await reread();
    notify("info", translateNaming("rules.ruleToggled", { name: rule.name }, { state: translate(enabled ? "rules.enabled" : "rules.disabled") }));
    await reloadWhenConnected();
  };

  const askDelete = (rule: RoutingRule) => {
    deleteOpener.current = document.activeElement;
    setPendingDelete(rule);
  };

  // Once the rule is gone, focus goes to the next rule's Delete, else the previous one's.
  const deleteButton = (id: string) =>
    [...document.querySelectorAll<HTMLElement>("[data-rule-id]")].find((card) => card.dataset.ruleId === id)?.querySelector("[data-action=delete]");

  const confirmDelete = async () => {
    const rule = pendingDelete;
    const around = rule ? neighbours(rules.map((r) => r.id), rule.id) : [];
    keepFocus(deleteOpener.current, () => [...around.map(deleteButton), addButton.current]);
    setPendingDelete(null);
    if (!rule || !(await change(() => invokeCommand("delete_routing_rule", { id: rule.id })))) return;
    await reread();
    notify("info", translateNaming("rules.ruleDeletedName", { name: rule.name || rule.id }));
    if (rule.enabled) await reloadWhenConnected();
  };

  const togglePreset = async (preset: PresetRuleset, active: boolean) => {
    const presetId = preset.id;
    if (!(await change(() => invokeCommand(active ? "deactivate_preset" : "activate_preset", { presetId })))) return;
    await reread();
    // Activation switches the stored routing mode to rules when it was another.
    if (!active) await configStore.getState().loadConfig();
    notify("info", translateNaming(active ? "rules.presetDisabled" : "rules.presetEnabled", { name: preset.name }));
    await reloadWhenConnected();
  };

  return (
    <div className="flex h-full min-h-0 flex-col">
      <header className="flex items-center justify-between gap-4 border-b border-line pb-3">
        <h1 className="m-0 text-xl font-semibold">{t("rules.title")}</h1>
        <Button ref={addButton} onClick={() => openEditor(newRule(), true)}>
          {t("rules.addRule")}
        </Button>
      </header>
      <div className="min-h-0 flex-1 overflow-y-auto pb-4">
        {presets.length > 0 && (
          <section>
            <h2 className="section-label">{t("rules.presets")}</h2>
            <div className="grid grid-cols-2 gap-3">
              {presets.map((preset) => (
                <PresetCard
                  key={preset.id}
                  preset={preset}
                  active={activePresets.has(preset.id)}
                  switchable={rulesMode}
                  onToggle={(p, active) => void togglePreset(p, active)}
                />
              ))}
            </div>
          </section>
        )}
        {rules.length === 0 ? (
          <div className="flex flex-col items-center gap-2 py-10 text-center text-fg-2">
            <ClipboardList size={40} strokeWidth={1.2} aria-hidden="true" />
            <p className="m-0">{t("rules.noRules")}</p>
          </div>
        ) : (
          <div className="mt-4 flex flex-col gap-2">
            {rules.map((rule) => (
              <RuleCard
                key={rule.id}
                rule={rule}
                presetName={rule.preset_id ? presetNames.get(rule.preset_id) : undefined}
                switchable={rulesMode}
                onToggle={(r) => void toggleRule(r)}
                onEdit={(r) => openEditor({ ...r, conditions: r.conditions.map((c) => ({ ...c })) }, false)}
                onDelete={askDelete}
              />
            ))}
          </div>
        )}
      </div>
      {draft && (
        <RuleEditor draft={draft} adding={adding} showProblems={showProblems} onChange={setDraft} onSave={() => void save()} onClose={closeEditor} />
      )}
      <ConfirmDialog
        open={pendingDelete !== null}
        message={t("rules.confirmDelete")}
        confirmLabel={t("rules.deleteRule")}
        cancelLabel={t("rules.cancel")}
        onConfirm={() => void confirmDelete()}
        onCancel={() => setPendingDelete(null)}
      />
    </div>
  );
}
