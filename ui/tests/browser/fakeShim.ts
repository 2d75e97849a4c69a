// A stand-in for the desktop host's bridge object, injected before the page's
// script runs, as every host injects its shim. Replies are fixed per command,
// or a list consumed one by one (the last one repeats), or come from a
// backend of handlers that run in the test's own process; every call, every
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
  /**
   * Handlers run in the test process, by command name (also "app.getVersion"
   * and "autostart.enable", "autostart.disable", "autostart.isEnabled"); a
   * thrown value rejects the page's call with its text. They win over replies.
   */
  backend?: Backend;
}

export type Handler = (args: Record<string, unknown>, page: Page) => unknown;
export type Backend = Record<string, Handler>;

// One binding per page; a later installFake replaces the handlers it calls.
const backends = new WeakMap<Page, Backend>();

async function bindBackend(page: Page, backend: Backend): Promise<void> {
  const known = backends.has(page);
  backends.set(page, backend);
  if (known) return;
  await page.exposeBinding("__tessalBackend", async (_source, command: string, args: Record<string, unknown>) => {
    const handler = backends.get(page)?.[command];
    try {
      return { ok: (await handler?.(args, page)) ?? null };
    } catch (error) {
      return { err: error instanceof Error ? error.message : String(error) };
    }
  });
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
  if (options.backend) await bindBackend(page, options.backend);
  await page.addInitScript(
    ({ replies, held, firstRun, noHost, backed }) => {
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
      const viaBackend = new Set(backed);
      type Outcome = { ok: unknown } | { err: string };
      // Looked up per call: the binding may be installed after this script ran.
      const backend = () => (window as unknown as { __tessalBackend?: (c: string, a: unknown) => Promise<Outcome> }).__tessalBackend;
      const answer = (command: string, args: Record<string, unknown> = {}) => {
        const call = backend();
        if (viaBackend.has(command) && call) {
          return call(command, args).then((outcome) => ("err" in outcome ? Promise.reject(outcome.err) : outcome.ok));
        }
        const queue = queues.get(`seq:${command}`) ?? queues.get(command);
        if (!queue) return Promise.reject(`command ${command} not found`);
        const reply = queue.length > 1 ? queue.shift() : queue[0];
        const hold = waiting.get(command);
        return new Promise((resolve) => (hold ? hold.push(() => resolve(reply)) : resolve(reply)));
      };
      (window as unknown as { __TESSAL__: unknown }).__TESSAL__ = {
        invoke(command: string, args: Record<string, unknown>) {
          fake.calls.push({ command, args: JSON.parse(JSON.stringify(args)) });
          return answer(command, args);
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
        app: { getVersion: () => part("app.getVersion") },
        autostart: {
          enable: () => part("autostart.enable"),
          disable: () => part("autostart.disable"),
          isEnabled: () => part("autostart.isEnabled"),
        },
      };
      function part(name: string) {
        fake.calls.push({ command: name, args: {} });
        return answer(name);
      }
    },
    {
      replies: { ...baseReplies, ...options.replies },
      held: options.held ?? [],
      firstRun: options.firstRun ?? false,
      noHost: options.noHost ?? false,
      backed: Object.keys(options.backend ?? {}),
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
