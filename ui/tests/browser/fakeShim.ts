// A stand-in for the desktop host's bridge object, injected before the page's
// script runs, as every host injects its shim. Replies are fixed per command,
// or a list consumed one by one (the last one repeats); every call, every
// opened address and every policy violation is recorded on window.__fake.
import type { Page } from "@playwright/test";

export type Replies = Record<string, unknown>;

export interface FakeOptions {
  replies?: Replies;
  /** Commands whose replies wait for `release(page, command)`. */
  held?: string[];
  /** Leaves the first-run flag unset. */
  firstRun?: boolean;
  /** Injects no shim at all: the page then runs as in a plain browser. */
  noHost?: boolean;
}

export interface Recorded {
  calls: { command: string; args: Record<string, unknown> }[];
  opened: string[];
  violations: string[];
}

export const defaultConfig = {
  proxy_port: 1080,
  theme: "dark",
  language: "en",
  autostart: false,
  minimize_to_tray: true,
  routing_mode: "global",
  last_server_id: null,
  tun_mode: true,
  dns_remote: "1.1.1.1",
  dns_direct: "77.88.8.8",
  dns_hijack: false,
  subscription_refresh_hours: 0,
};

export const baseReplies: Replies = {
  get_config: defaultConfig,
  update_config: null,
  list_servers: [],
  list_subscriptions: [],
  get_connection_state: "Disconnected",
  get_preset_rulesets: [],
  list_routing_rules: [],
  refresh_tray_menu: null,
  check_for_updates: null,
  get_memory_stats: { rss_kb: 0, vm_kb: 0, rss_human: "0 KB", vm_human: "0 KB" },
};

export async function installFake(page: Page, options: FakeOptions = {}): Promise<void> {
  await page.addInitScript(
    ({ replies, held, firstRun, noHost }) => {
      const waiting = new Map<string, (() => void)[]>(held.map((name) => [name, []]));
      const recorded = { calls: [] as unknown[], opened: [] as string[], violations: [] as string[] };
      const listeners = new Map<string, Set<(payload: unknown) => void>>();
      const queues = new Map<string, unknown[]>(
        Object.entries(replies).map(([name, reply]) => [name, Array.isArray(reply) && name.startsWith("seq:") ? [...reply] : [reply]]),
      );
      document.addEventListener("securitypolicyviolation", (event) =>
        recorded.violations.push(`${event.violatedDirective} ${event.blockedURI}`),
      );
      const fake = {
        ...recorded,
        emit(event: string, payload: unknown) {
          for (const listener of listeners.get(event) ?? []) listener(payload);
        },
        release(command: string) {
          const pending = waiting.get(command) ?? [];
          waiting.delete(command);
          pending.forEach((resume) => resume());
        },
      };
      (window as unknown as { __fake: unknown }).__fake = fake;
      if (!firstRun) localStorage.setItem("tessal_onboarding_done", "true");
      if (noHost) return;
      const answer = (command: string) => {
        const queue = queues.get(`seq:${command}`) ?? queues.get(command);
        if (!queue) return Promise.reject(`command ${command} not found`);
        const reply = queue.length > 1 ? queue.shift() : queue[0];
        const hold = waiting.get(command);
        return new Promise((resolve) => (hold ? hold.push(() => resolve(reply)) : resolve(reply)));
      };
      (window as unknown as { __TESSAL__: unknown }).__TESSAL__ = {
        invoke(command: string, args: Record<string, unknown>) {
          fake.calls.push({ command, args: JSON.parse(JSON.stringify(args)) });
          return answer(command);
        },
        listen(event: string, handler: (payload: unknown) => void) {
          const set = listeners.get(event) ?? new Set();
          set.add(handler);
          listeners.set(event, set);
          return () => set.delete(handler);
        },
        opener: {
          async openUrl(url: string) {
            fake.opened.push(url);
          },
        },
      };
    },
    {
      replies: { ...baseReplies, ...options.replies },
      held: options.held ?? [],
      firstRun: options.firstRun ?? false,
      noHost: options.noHost ?? false,
    },
  );
}

export function recorded(page: Page): Promise<Recorded> {
  return page.evaluate(() => {
    const fake = (window as unknown as { __fake: Recorded }).__fake;
    return { calls: fake.calls, opened: fake.opened, violations: fake.violations };
  });
}

export async function sent(page: Page, command: string): Promise<Record<string, unknown>[]> {
  return (await recorded(page)).calls.filter((c) => c.command === command).map((c) => c.args);
}

export function emit(page: Page, event: string, payload: unknown): Promise<void> {
  return page.evaluate(([e, p]) => (window as unknown as { __fake: { emit(e: string, p: unknown): void } }).__fake.emit(e, p), [
    event,
    payload,
  ] as const);
}

export function release(page: Page, command: string): Promise<void> {
  return page.evaluate((c) => (window as unknown as { __fake: { release(c: string): void } }).__fake.release(c), command);
}
