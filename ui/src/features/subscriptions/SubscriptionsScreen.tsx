import { Layers } from "lucide-react";
import { useEffect, useMemo, useRef, useState } from "react";
import { useTranslation } from "react-i18next";

import { errorText, invokeCommand } from "../../bridge/invoke";
import { Button } from "../../components/Button";
import { neighbours, useFocusSuccessor } from "../../components/focus";
import { translate, translateNaming } from "../../i18n";
import { subscriptionLabel } from "../../lib/url";
import { notify } from "../../state/notifications";
import { serversStore } from "../../state/servers";
import { subscriptionsStore } from "../../state/subscriptions";
import { AddSubscriptionDialog } from "./AddSubscriptionDialog";
import { SubscriptionCard } from "./SubscriptionCard";

/** How often the relative update times are recomputed. */
export const CLOCK_MS = 30_000;

/** The button `action` ("refresh", "delete") of the card of subscription `id` in `list`. */
function cardControl(list: HTMLElement | null, id: string, action: string): HTMLElement | null {
  const card = [...(list?.querySelectorAll<HTMLElement>("[data-subscription-id]") ?? [])].find((c) => c.dataset.subscriptionId === id);
  return card?.querySelector<HTMLElement>(`[data-action="${action}"]`) ?? null;
}

export function SubscriptionsScreen() {
  const { t } = useTranslation();
  const subscriptions = subscriptionsStore((s) => s.subscriptions);
  const servers = serversStore((s) => s.servers);
  const [addOpen, setAddOpen] = useState(false);
  const [refreshing, setRefreshing] = useState<ReadonlySet<string>>(new Set());
  const [pendingDeleteId, setPendingDeleteId] = useState<string | null>(null);
  const [now, setNow] = useState(() => Date.now());
  const list = useRef<HTMLDivElement>(null);
  const addButton = useRef<HTMLButtonElement>(null);
  const keepFocus = useFocusSuccessor();

  useEffect(() => {
    void subscriptionsStore.getState().fetchSubscriptions();
    void serversStore.getState().fetchServers();
    const clock = setInterval(() => setNow(Date.now()), CLOCK_MS);
    return () => clearInterval(clock);
  }, []);

  const counts = useMemo(() => {
    const byId = new Map<string, number>();
    for (const s of servers) if (s.subscription_id) byId.set(s.subscription_id, (byId.get(s.subscription_id) ?? 0) + 1);
    return byId;
  }, [servers]);

  // Each card tracks its own refresh, so one ending does not free another's button.
  const refresh = async (id: string) => {
    setRefreshing((ids) => new Set(ids).add(id));
    try {
      await invokeCommand("fetch_subscription", { id }, []);
      await subscriptionsStore.getState().fetchSubscriptions();
      await serversStore.getState().fetchServers();
      setNow(Date.now());
      notify("info", translate("subscriptions.serversRefreshed"));
    } catch (error) {
      console.error("Failed to refresh subscription:", error);
      notify("error", errorText(error));
    } finally {
      setRefreshing((ids) => {
        const next = new Set(ids);
        next.delete(id);
        return next;
      });
    }
  };

  // The question takes the card's place; answering it gives focus back to
  // the card's ✕, or, once the card is gone, to a neighbour's.
  const ask = (id: string) => setPendingDeleteId(id);
  const keep = (from: Element, id: string) => keepFocus(from, () => [cardControl(list.current, id, "delete")]);
  const cancel = (from: Element, id: string) => {
    keep(from, id);
    setPendingDeleteId(null);
  };

  const remove = async (from: Element, id: string) => {
    const around = neighbours(subscriptions.map((s) => s.id), id);
    keepFocus(from, () => [...around.map((other) => cardControl(list.current, other, "delete")), addButton.current]);
    await subscriptionsStore.getState().deleteSubscription(id);
    const failure = subscriptionsStore.getState().error;
    await serversStore.getState().fetchServers();
    if (failure) keep(from, id);
    setPendingDeleteId(null);
    if (failure) notify("error", failure);
  };

  const added = async () => {
    await subscriptionsStore.getState().fetchSubscriptions();
    await serversStore.getState().fetchServers();
  };

  return (
    <div className="flex h-full min-h-0 flex-col gap-4">
      <header className="flex items-center justify-between gap-4">
        <h1 className="m-0 text-xl font-semibold">{t("subscriptions.title")}</h1>
        <Button ref={addButton} onClick={() => setAddOpen(true)}>
          {t("subscriptions.add")}
        </Button>
      </header>
      {subscriptions.length === 0 ? (
        <div className="flex flex-1 flex-col items-center justify-center gap-2 text-center text-fg-2">
          <Layers size={48} strokeWidth={1.2} aria-hidden="true" />
          <p className="m-0">{t("subscriptions.empty")}</p>
          <p className="m-0 text-sm">{t("subscriptions.emptyHint")}</p>
        </div>
      ) : (
        <div ref={list} className="flex min-h-0 flex-1 flex-col gap-3 overflow-y-auto">
          {subscriptions.map((subscription) =>
            subscription.id === pendingDeleteId ? (
              <div
                key={subscription.id}
                data-subscription-id={subscription.id}
                className="flex items-center justify-between gap-3 rounded-2 border border-danger bg-danger-soft px-4 py-3"
              >
                <span className="text-sm">{translateNaming("subscriptions.deleteConfirm", { name: subscriptionLabel(subscription) })}</span>
                <div className="flex gap-2">
                  <Button variant="danger" size="sm" onClick={(e) => void remove(e.currentTarget, subscription.id)}>
                    {t("subscriptions.delete")}
                  </Button>
                  <Button variant="secondary" size="sm" autoFocus onClick={(e) => cancel(e.currentTarget, subscription.id)}>
                    {t("subscriptions.cancel")}
                  </Button>
                </div>
              </div>
            ) : (
              <SubscriptionCard
                key={subscription.id}
                subscription={subscription}
                serverCount={counts.get(subscription.id) ?? 0}
                now={now}
                refreshing={refreshing.has(subscription.id)}
                onRefresh={(id) => void refresh(id)}
                onDelete={ask}
              />
            ),
          )}
        </div>
      )}
      <AddSubscriptionDialog open={addOpen} onClose={() => setAddOpen(false)} onAdded={() => void added()} />
    </div>
  );
}
