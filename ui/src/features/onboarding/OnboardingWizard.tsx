import { useEffect, useId, useRef, useState } from "react";
import { useTranslation } from "react-i18next";

import { invokeCommand, listenEvent } from "../../bridge/invoke";
import type { Subscription } from "../../bridge/types";
import { Button } from "../../components/Button";
import { configStore } from "../../state/config";
import { AddServerDialog } from "../servers/AddServerDialog";
import { AddSubscriptionDialog } from "../subscriptions/AddSubscriptionDialog";
import { ONBOARDING_DONE_KEY } from "./onboarding";
import { usePortCheck, type PortCheck } from "./usePortCheck";

export const STEP_COUNT = 4;

function StepDots({ current }: { current: number }) {
  return (
    <div className="flex items-center gap-1.5" aria-hidden="true">
      {Array.from({ length: STEP_COUNT }, (_, i) => {
        const step = i + 1;
        const look = step === current ? "w-6 bg-primary" : step < current ? "w-2 bg-primary-soft" : "w-2 bg-fg-3";
        return <span key={step} data-step={step} className={`h-2 rounded-full transition-all duration-300 ${look}`} />;
      })}
    </div>
  );
}

function PortStatus({ check, port }: { check: PortCheck | null; port: number }) {
  const { t } = useTranslation();
  if (check === "available") return <span className="text-primary">{t("onboarding.portAvailable", { port })}</span>;
  if (check === "in-use") return <span className="text-warn">{t("onboarding.portInUse", { port })}</span>;
  if (check === "unknown")
    return <span className="text-warn">{t("onboarding.portCheckFailed", { port })}</span>;
  return <span className="text-fg-2">{t("onboarding.checkingPort", { port })}</span>;
}

/** What the last subscription added here brought in. */
interface Imported {
  id: string;
  servers: number;
}

function ImportSummary({ imported, unread }: { imported: Imported; unread: number }) {
  const { t } = useTranslation();
  return (
    <div role="status" className="w-full rounded-2 border border-line bg-surface-2 px-4 py-3 text-sm">
      <p className="m-0">{t("onboarding.imported", { count: imported.servers })}</p>
      {unread > 0 && <p className="m-0 text-warn">{t("onboarding.unreadLines", { count: unread })}</p>}
    </div>
  );
}

export interface OnboardingWizardProps {
  /** Reloads the page after the last step; the browser's reload by default. */
  reload?: () => void;
}

/** Which control of the new step takes focus after a step change. */
type StepFocus = "forward" | "back" | "first";

/**
 * The four-step first-run wizard: welcome, servers, port check, done. The
 * card is named by the step's heading; after a step change focus goes to the
 * new step's control of the same kind (Next after Next, Back after Back), or
 * to its first one.
 */
export function OnboardingWizard({ reload = () => window.location.reload() }: OnboardingWizardProps) {
  const { t } = useTranslation();
  const [step, setStep] = useState(1);
  const [subscriptionOpen, setSubscriptionOpen] = useState(false);
  const [serverOpen, setServerOpen] = useState(false);
  const port = configStore((s) => s.config.proxy_port);
  const check = usePortCheck(port, step === 3);
  const card = useRef<HTMLDivElement>(null);
  const headingId = useId();
  const stepFocus = useRef<StepFocus | null>(null);
  const go = (next: number, focus: StepFocus = "forward") => {
    stepFocus.current = focus;
    setStep(Math.min(STEP_COUNT, Math.max(1, next)));
  };

  useEffect(() => {
    const focus = stepFocus.current;
    const box = card.current;
    if (!focus || !box) return;
    stepFocus.current = null;
    const wanted = box.querySelector<HTMLElement>(`[data-step-action="${focus}"]`);
    (wanted ?? box.querySelector<HTMLElement>("[data-step-action]"))?.focus();
  }, [step]);
  const [imported, setImported] = useState<Imported | null>(null);
  // Unread lines by subscription id; the core tells them while it imports.
  const [unread, setUnread] = useState<ReadonlyMap<string, number>>(new Map());

  useEffect(() => {
    let gone = false;
    let unlisten: (() => void) | null = null;
    void listenEvent("subscription-lines-unread", ({ subscription_id, lines }) =>
      setUnread((before) => new Map(before).set(subscription_id, lines)),
    ).then((stop) => {
      if (gone) stop?.();
      else unlisten = stop;
    });
    return () => {
      gone = true;
      unlisten?.();
    };
  }, []);

  // Counted from a listing of its own: the servers store would end the
  // first-run gate, and the wizard with it, as soon as it held a server.
  const subscriptionAdded = async (subscription: Subscription) => {
    setSubscriptionOpen(false);
    try {
      const listed = await invokeCommand("list_servers");
      setImported({ id: subscription.id, servers: listed.filter((s) => s.subscription_id === subscription.id).length });
    } catch {
      setImported(null);
    }
  };

  const finish = () => {
    window.localStorage.setItem(ONBOARDING_DONE_KEY, "true");
    reload();
  };

  const nav = (back: boolean, skip: boolean) => (
    <div className="flex w-full items-center justify-between">
      {back ? (
        <Button variant="secondary" data-step-action="back" onClick={() => go(step - 1, "back")}>
          {t("onboarding.back")}
        </Button>
      ) : (
        <span />
      )}
      <div className="flex gap-2">
        {skip && (
          <Button variant="secondary" onClick={() => go(STEP_COUNT)}>
            {t("onboarding.skip")}
          </Button>
        )}
        <Button data-step-action="forward" onClick={() => go(step + 1)}>
          {t("onboarding.next")}
        </Button>
      </div>
    </div>
  );

  return (
    <main className="flex h-full items-center justify-center bg-surface-2">
      <div
        ref={card}
        role="group"
        aria-labelledby={headingId}
        className="flex w-full max-w-[32rem] flex-col items-center gap-4 rounded-3 bg-surface p-8 text-center shadow-2"
      >
        <StepDots current={step} />
        <p className="m-0 text-xs text-fg-2">{t("onboarding.step", { current: step, total: STEP_COUNT })}</p>
        {step === 1 && (
          <>
            <h1 id={headingId} className="m-0 text-2xl font-semibold">
              {t("onboarding.title")}
            </h1>
            <p className="m-0 text-fg-2">{t("onboarding.description")}</p>
            <Button size="lg" data-step-action="forward" onClick={() => go(2, "first")}>
              {t("onboarding.getStarted")}
            </Button>
          </>
        )}
        {step === 2 && (
          <>
            <h1 id={headingId} className="m-0 text-xl font-semibold">
              {t("onboarding.addSubscription")} / {t("onboarding.addServer")}
            </h1>
            <div className="flex w-full gap-3">
              <button type="button" className="b flex-1" data-step-action="first" onClick={() => setSubscriptionOpen(true)}>
                {t("onboarding.addSubscription")}
              </button>
              <button type="button" className="b flex-1" onClick={() => setServerOpen(true)}>
                {t("onboarding.addServer")}
              </button>
            </div>
            {imported && <ImportSummary imported={imported} unread={unread.get(imported.id) ?? 0} />}
            {nav(true, true)}
          </>
        )}
        {step === 3 && (
          <>
            <h1 id={headingId} className="m-0 text-xl font-semibold">
              {t("onboarding.healthCheck")}
            </h1>
            <div role="status" className="w-full rounded-2 border border-line bg-surface-2 px-4 py-3 text-sm">
              <PortStatus check={check} port={port} />
            </div>
            {nav(true, false)}
          </>
        )}
        {step === 4 && (
          <>
            <h1 id={headingId} className="m-0 text-xl font-semibold">
              {t("onboarding.done")}
            </h1>
            <p className="m-0 text-fg-2">{t("onboarding.doneDesc")}</p>
            <Button size="lg" data-step-action="forward" onClick={finish}>
              {t("onboarding.startUsing")}
            </Button>
          </>
        )}
      </div>
      <AddSubscriptionDialog open={subscriptionOpen} onClose={() => setSubscriptionOpen(false)} onAdded={(added) => void subscriptionAdded(added)} />
      <AddServerDialog open={serverOpen} onClose={() => setServerOpen(false)} onAdded={() => setServerOpen(false)} />
    </main>
  );
}
