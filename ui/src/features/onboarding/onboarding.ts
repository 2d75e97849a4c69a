// The first-run flag and the gate that decides between the wizard and the
// main interface.

import { useEffect, useState } from "react";

import { serversStore } from "../../state/servers";
import { subscriptionsStore } from "../../state/subscriptions";

/** Local-storage key of the finished first-run wizard. */
export const ONBOARDING_DONE_KEY = "tessal_onboarding_done";

export type GateAnswer = "undecided" | "wizard" | "main";

function onboardingDone(): boolean {
  try {
    return Boolean(window.localStorage.getItem(ONBOARDING_DONE_KEY));
  } catch {
    return false;
  }
}

/**
 * The first-run gate: the wizard while nothing is stored and the flag is
 * unset. Without the flag it stays undecided until both lists have answered
 * (a failed listing counts as an empty answer), so that a stored server never
 * shows the wizard for the time its listing takes.
 */
export function useOnboardingGate(): GateAnswer {
  const servers = serversStore((s) => s.servers);
  const subscriptions = subscriptionsStore((s) => s.subscriptions);
  const [answer, setAnswer] = useState<GateAnswer>("undecided");
  const [listed, setListed] = useState(false);

  useEffect(() => {
    if (onboardingDone()) return;
    let live = true;
    void Promise.all([serversStore.getState().fetchServers(), subscriptionsStore.getState().fetchSubscriptions()]).then(
      () => live && setListed(true),
    );
    return () => {
      live = false;
    };
  }, []);

  useEffect(() => {
    if (onboardingDone()) setAnswer("main");
    else if (listed) setAnswer(servers.length === 0 && subscriptions.length === 0 ? "wizard" : "main");
  }, [listed, servers, subscriptions]);

  return answer;
}
