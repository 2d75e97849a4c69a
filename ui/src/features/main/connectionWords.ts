import type { ConnectionWord } from "../../bridge/types";

/** True while a connect or a disconnect is under way. */
export function isTransitioning(state: ConnectionWord): boolean {
  return state === "Connecting" || state === "Disconnecting";
}
