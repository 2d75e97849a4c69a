// The page's two ways to reach the core: named commands and named events.

import type { CommandArgs, CommandName, CommandReply } from "./commands";
import type { EventName, Events } from "./events";
import { hostBridge, type HostBridge } from "./host";

export { isDesktopHost } from "./host";

/**
 * Sends `command` with `args` to the core. Outside the desktop host it yields
 * `fallback` when one is given and otherwise fails with an Error saying that
 * the command needs the host. Inside, a failure rejects with the core's text.
 */
export async function invokeCommand<C extends CommandName>(
  command: C,
  args?: CommandArgs<C>,
  fallback?: CommandReply<C>,
): Promise<CommandReply<C>> {
  const bridge = hostBridge();
  if (!bridge) {
    if (fallback !== undefined) return fallback;
    throw new Error(`The command "${command}" is not available in a browser; it needs the desktop host.`);
  }
  return (await bridge.invoke(command, (args ?? {}) as Record<string, unknown>)) as CommandReply<C>;
}

/**
 * Subscribes `handler` to `event`; it receives the payload alone. Resolves to
 * the unsubscribe function, or to null outside the desktop host.
 */
export async function listenEvent<E extends EventName>(
  event: E,
  handler: (payload: Events[E]) => void,
): Promise<(() => void) | null> {
  const bridge = hostBridge();
  if (!bridge) return null;
  return await bridge.listen(event, handler as (payload: unknown) => void);
}

function hostPart<K extends "app" | "autostart" | "opener">(part: K): NonNullable<HostBridge[K]> {
  const found = hostBridge()?.[part];
  if (!found) throw new Error(`The host function "${part}" is not available in a browser; it needs the desktop host.`);
  return found as NonNullable<HostBridge[K]>;
}

/** Asks the host to open `url` with the default browser. */
export async function openExternal(url: string): Promise<void> {
  await hostPart("opener").openUrl(url);
}

/** The application's version, as the host reports it. */
export async function appVersion(): Promise<string> {
  return hostPart("app").getVersion();
}

/** Turns the launch-at-login entry on or off. */
export async function setAutostart(enabled: boolean): Promise<void> {
  const autostart = hostPart("autostart");
  await (enabled ? autostart.enable() : autostart.disable());
}

/** Whether the launch-at-login entry exists, as the system reports it. */
export async function autostartEnabled(): Promise<boolean> {
  return hostPart("autostart").isEnabled();
}

/** The text of a failure: the core's message unchanged, or "Error: ..." for an Error. */
export function errorText(error: unknown): string {
  return String(error);
}
