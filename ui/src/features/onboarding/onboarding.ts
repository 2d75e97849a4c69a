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

/** The first-run gate: the wizard while nothing is stored and the flag is unset. */
export function useOnboardingGate(): GateAnswer {
  const servers = serversStore((s) => s.servers);
  const subscriptions = subscriptionsStore((s) => s.subscriptions);
  const [answer, setAnswer] = useState<GateAnswer>("undecided");

  useEffect(() => {
    if (onboardingDone()) return;
    void serversStore.getState().fetchServers();
    void subscriptionsStore.getState().fetchSubscriptions();
  }, []);

  useEffect(() => {
    if (onboardingDone()) setAnswer("main");
    else setAnswer(servers.length === 0 && subscriptions.length === 0 ? "wizard" : "main");
  }, [servers, subscriptions]);

  return answer;
}
