import { useEffect, useState } from "react";

import { autostartEnabled, errorText, setAutostart } from "../../bridge/invoke";
import { configStore } from "../../state/config";
import { notify } from "../../state/notifications";
import { saveSetting } from "./saveSetting";

/**
 * The launch-at-login switch: it shows the entry's real state, read when the
 * screen opens (the stored flag while that is unknown), and stores a change
 * only after the system made it.
 */
export function useAutostart(): [boolean, (enabled: boolean) => Promise<void>] {
  const stored = configStore((s) => s.config.autostart);
  const [real, setReal] = useState<boolean | null>(null);

  useEffect(() => {
    let live = true;
    autostartEnabled().then(
      (enabled) => live && setReal(enabled),
      () => live && setReal(null),
    );
    return () => {
      live = false;
    };
  }, []);

  const change = async (enabled: boolean) => {
    try {
      await setAutostart(enabled);
    } catch (error) {
      notify("error", errorText(error));
      return;
    }
    setReal(enabled);
    await saveSetting({ autostart: enabled });
  };

  return [real ?? stored, change];
}
