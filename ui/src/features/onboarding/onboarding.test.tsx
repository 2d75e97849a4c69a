import { act, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";

import { serversStore } from "../../state/servers";
import { installFakeHost, settle, type FakeHost } from "../../testing/fakeHost";
import { deferred, server, subscription } from "../../testing/fixtures";
import { resetStores } from "../../testing/stores";
import { ONBOARDING_DONE_KEY, useOnboardingGate, type GateAnswer } from "./onboarding";

let host: FakeHost;
// Every answer the gate drew with, in order.
let drawn: GateAnswer[];

function Probe() {
  const answer = useOnboardingGate();
  drawn.push(answer);
  return null;
}

describe("the first-run gate", () => {
  beforeEach(() => {
    resetStores();
    drawn = [];
  });
  afterEach(() => {
    host.uninstall();
    window.localStorage.clear();
  });

  // Each listing is held until the test lets it answer, the servers first.
  it.each([
    { stored: "a server", servers: [server("a")], subscriptions: [], answer: "main" },
    { stored: "a subscription", servers: [], subscriptions: [subscription("s")], answer: "main" },
    { stored: "nothing", servers: [], subscriptions: [], answer: "wizard" },
    { stored: "a server behind a failed subscriptions listing", servers: [server("a")], subscriptions: "failed", answer: "main" },
    { stored: "nothing readable", servers: "failed", subscriptions: "failed", answer: "wizard" },
  ] as const)("with $stored, decides only once both lists have answered: $answer", async ({ servers, subscriptions, answer }) => {
    const serverReply = deferred();
    const subscriptionReply = deferred();
    host = installFakeHost({ list_servers: () => serverReply.promise, list_subscriptions: () => subscriptionReply.promise });
    render(<Probe />);
    await act(() => settle(20));
    const settleWith = async (reply: ReturnType<typeof deferred>, value: unknown) => {
      if (value === "failed") reply.reject("storage unreadable");
      else reply.resolve(value);
      await act(() => settle(20));
    };
    await settleWith(serverReply, servers);
    expect([...new Set(drawn)]).toEqual(["undecided"]);
    await settleWith(subscriptionReply, subscriptions);
    expect([...new Set(drawn)]).toEqual(["undecided", answer]);
  });

  it("gives way from the wizard to the main interface when a list fills later", async () => {
    host = installFakeHost({ list_servers: [], list_subscriptions: [] });
    render(<Probe />);
    await act(() => settle(20));
    expect(drawn.at(-1)).toBe("wizard");
    host.on("list_servers", [server("a")]);
    await act(() => serversStore.getState().fetchServers());
    expect(drawn.at(-1)).toBe("main");
  });

  it("with the wizard done, lists nothing and shows the main interface", async () => {
    window.localStorage.setItem(ONBOARDING_DONE_KEY, "true");
    host = installFakeHost({ list_servers: [], list_subscriptions: [] });
    render(<Probe />);
    await act(() => settle(20));
    expect(drawn.at(-1)).toBe("main");
    expect(host.calls).toEqual([]);
  });
});
