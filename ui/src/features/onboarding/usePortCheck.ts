import { useEffect, useState } from "react";

import { invokeCommand } from "../../bridge/invoke";

/** "unknown": the check itself failed, so nothing is known about the port. */
export type PortCheck = "checking" | "available" | "in-use" | "unknown";

/**
 * Asks the core whether `port` can be bound, each time `active` becomes true
 * (or the port changes while it is). An answer that arrives after a newer
 * check has started is dropped.
 */
export function usePortCheck(port: number, active: boolean): PortCheck | null {
  const [check, setCheck] = useState<PortCheck | null>(null);
  useEffect(() => {
    if (!active) return;
    let current = true;
    setCheck("checking");
    invokeCommand("check_port_available", { port }).then(
      (free) => current && setCheck(free ? "available" : "in-use"),
      () => current && setCheck("unknown"),
    );
    return () => {
      current = false;
    };
  }, [port, active]);
  return check;
}
