import { useCallback, useEffect, useState } from "react";

import { errorText, invokeCommand } from "../../bridge/invoke";
import type { PresetRuleset, RoutingRule } from "../../bridge/types";
import { notify } from "../../state/notifications";

/**
 * The stored rules and the preset catalogue, read when the screen opens; the
 * rules again through `reread` after each change. A failed read keeps the
 * previous list and is shown.
 */
export function useRules() {
  const [rules, setRules] = useState<RoutingRule[]>([]);
  const [presets, setPresets] = useState<PresetRuleset[]>([]);

  const reread = useCallback(async () => {
    try {
      setRules(await invokeCommand("list_routing_rules", {}, []));
    } catch (error) {
      notify("error", errorText(error));
    }
  }, []);

  useEffect(() => {
    void reread();
    invokeCommand("get_preset_rulesets", {}, []).then(setPresets, (error) => notify("error", errorText(error)));
  }, [reread]);

  return { rules, presets, reread };
}

/** Runs a change command; a refusal is shown and answers false, so the steps after it do not run. */
export async function change(run: () => Promise<unknown>): Promise<boolean> {
  try {
    await run();
    return true;
  } catch (error) {
    notify("error", errorText(error));
    return false;
  }
}
