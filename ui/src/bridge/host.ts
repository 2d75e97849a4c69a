// The only module that touches the desktop host's injected bridge object.
// Every host (the desktop window and the loopback test host) injects the same
// shim under one global name before the page's script runs.

/** Name of the global object that the host's shim installs on `window`. */
export const HOST_GLOBAL = "__TESSAL__";

type Unlisten = () => void;

/** What the page needs of the host's shim. */
export interface HostBridge {
  /** Sends a named command; resolves with its reply or rejects with the core's text. */
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  /** Calls `handler` with each payload of `event`; returns the unsubscribe function. */
  listen(event: string, handler: (payload: unknown) => void): Unlisten | Promise<Unlisten>;
  /** The application's version. */
  app?: { getVersion(): Promise<string> };
  /** The launch-at-login entry. */
  autostart?: { enable(): Promise<unknown>; disable(): Promise<unknown>; isEnabled(): Promise<boolean> };
  /** Opens an https address with the system's default browser. */
  opener?: { openUrl(url: string): Promise<unknown> };
}

export function hostBridge(): HostBridge | undefined {
  if (typeof window === "undefined") return undefined;
  const candidate = (window as unknown as Record<string, unknown>)[HOST_GLOBAL];
  if (candidate && typeof (candidate as HostBridge).invoke === "function") {
    return candidate as HostBridge;
  }
  return undefined;
}

/** True inside the desktop host (the shim is present), false in a plain browser. */
export function isDesktopHost(): boolean {
  return hostBridge() !== undefined;
}
