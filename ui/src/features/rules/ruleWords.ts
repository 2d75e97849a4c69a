// Labels of rule actions and condition types, and the texts of value problems.

import type { RoutingRule } from "../../bridge/types";
import { translate, type TextKey } from "../../i18n";
import type { ValueProblem } from "../../lib/ruleValues";
import { newUuid } from "../../lib/uuid";

export const ACTIONS: { value: string; key: TextKey }[] = [
  { value: "proxy", key: "rules.actionProxy" },
  { value: "direct", key: "rules.actionDirect" },
  { value: "block", key: "rules.actionBlock" },
];

export const CONDITION_TYPES: { value: string; key: TextKey }[] = [
  { value: "domain_suffix", key: "rules.typeDomainSuffix" },
  { value: "domain_keyword", key: "rules.typeDomainKeyword" },
  { value: "domain_exact", key: "rules.typeDomainExact" },
  { value: "ip_cidr", key: "rules.typeIpCidr" },
];

/** An action's label; an action this page does not know is shown as it is. */
export function actionLabel(action: string): string {
  const known = ACTIONS.find((a) => a.value === action);
  return known ? translate(known.key) : action;
}

/** The badge classes of an action: `action-tag`, plus the action's own for known ones. */
export function actionClass(action: string): string {
  return ACTIONS.some((a) => a.value === action) ? `action-tag action-${action}` : "action-tag";
}

const PROBLEM_TEXTS: Record<Exclude<ValueProblem, "empty">, TextKey> = {
  domain: "rules.invalidDomain",
  suffix: "rules.invalidSuffix",
  keyword: "rules.invalidKeyword",
  address: "rules.invalidIpCidr",
};

/** Why a value is refused, shown beside its field; nothing for an empty one. */
export function problemText(problem: ValueProblem | null): string | null {
  if (problem === null || problem === "empty") return null;
  return translate(PROBLEM_TEXTS[problem]);
}

/** A new rule as the Add Rule button makes it: disabled, proxy, one empty suffix. */
export function newRule(): RoutingRule {
  return { id: newUuid(), name: "", enabled: false, action: "proxy", conditions: [{ type: "domain_suffix", value: "" }] };
}
