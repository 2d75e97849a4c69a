// A stand-in for the desktop host's shim, installed on `window` the way the
// host injects it: tests answer commands, record calls and emit events.

import { HOST_GLOBAL, type HostBridge } from "../bridge/host";

type Handler = (args: Record<string, unknown>) => unknown;
type Reply = string | number | boolean | null | object;
type Answer = Handler | Reply;

export interface FakeHost {
  /** Every command sent, in order, with its arguments. */
  calls: { command: string; args: Record<string, unknown> }[];
  /** Answers `command` with the handler's value; a thrown value rejects. */
  on(command: string, answer: Answer): void;
  /** Delivers `payload` to every listener of `event`. */
  emit(event: string, payload: unknown): void;
  listenerCount(event: string): number;
  opened: string[];
  commands(name: string): Record<string, unknown>[];
  uninstall(): void;
}

/**
 * Installs the fake shim. Commands without a handler reject with a text naming
 * them, as an unknown command of the core would.
 */
export function installFakeHost(answers: Record<string, Answer> = {}): FakeHost {
  const table = new Map<string, Answer>(Object.entries(answers));
  const listeners = new Map<string, Set<(payload: unknown) => void>>();
  const host: FakeHost = {
    calls: [],
    opened: [],
    on(command, answer) {
      table.set(command, answer);
    },
    emit(event, payload) {
      for (const listener of [...(listeners.get(event) ?? [])]) listener(payload);
    },
    listenerCount: (event) => listeners.get(event)?.size ?? 0,
    commands: (name) => host.calls.filter((c) => c.command === name).map((c) => c.args),
    uninstall() {
      delete (window as unknown as Record<string, unknown>)[HOST_GLOBAL];
    },
  };
  const hostPart = async (name: string, otherwise: unknown) => {
    host.calls.push({ command: name, args: {} });
    const answer = table.has(name) ? table.get(name) : otherwise;
    return typeof answer === "function" ? await answer({}) : answer;
  };
  const bridge: HostBridge = {
    async invoke(command, args) {
      host.calls.push({ command, args });
      if (!table.has(command)) throw `command ${command} not found`;
      const answer = table.get(command);
      return typeof answer === "function" ? await answer(args) : answer;
    },
    listen(event, handler) {
      const set = listeners.get(event) ?? new Set();
      set.add(handler);
      listeners.set(event, set);
      return () => set.delete(handler);
    },
    opener: {
      async openUrl(url) {
        host.opened.push(url);
      },
    },
    app: { getVersion: async () => "0.2.0" },
    // The launch-at-login entry answers through the table too, under
    // "autostart.enable", "autostart.disable" and "autostart.isEnabled".
    autostart: {
      enable: () => hostPart("autostart.enable", null),
      disable: () => hostPart("autostart.disable", null),
      isEnabled: () => hostPart("autostart.isEnabled", false) as Promise<boolean>,
    },
  };
  (window as unknown as Record<string, unknown>)[HOST_GLOBAL] = bridge;
  return host;
}

/** Lets every pending promise callback run. */
export async function settle(rounds = 5): Promise<void> {
  for (let i = 0; i < rounds; i++) await Promise.resolve();
}
