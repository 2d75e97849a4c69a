import { useTranslation } from "react-i18next";

import type { Subscription } from "../../bridge/types";
import { Button } from "../../components/Button";
import { Isolated } from "../../components/Isolated";
import { translate } from "../../i18n";
import { formatRelativeTime } from "../../lib/format";
import { maskUrlSecrets, shortenText, subscriptionLabel } from "../../lib/url";
import { Card } from "./Card";

/** Characters of the address shown before it is cut. */
export const URL_SHOWN_LENGTH = 50;

export interface SubscriptionCardProps {
  subscription: Subscription;
  serverCount: number;
  now: number;
  refreshing: boolean;
  onRefresh: (id: string) => void;
  onDelete: (id: string) => void;
}

export function SubscriptionCard({ subscription, serverCount, now, refreshing, onRefresh, onDelete }: SubscriptionCardProps) {
  const { t } = useTranslation();
  const shownUrl = maskUrlSecrets(subscription.url);
  const shownName = subscriptionLabel(subscription);
  const updated = formatRelativeTime(translate, subscription.last_updated, now);
  return (
    <Card data-subscription-id={subscription.id}>
      <div className="flex items-start justify-between gap-3">
        <div className="min-w-0 flex-1">
          <div className="truncate text-sm font-semibold">
            <Isolated>{shownName}</Isolated>
          </div>
          <div className="truncate font-mono text-xs text-fg-2" title={shownUrl}>
            <Isolated dir="ltr">{shortenText(shownUrl, URL_SHOWN_LENGTH)}</Isolated>
          </div>
        </div>
        <div className="flex shrink-0 gap-2">
          <Button
            variant="secondary"
            size="sm"
            data-action="refresh"
            aria-label={t("labels.named", { action: t("labels.refresh"), name: shownName })}
            inactive={refreshing}
            onClick={() => onRefresh(subscription.id)}
          >
            <span aria-hidden="true">{refreshing ? "..." : "↻"}</span>
          </Button>
          <Button
            variant="danger"
            size="sm"
            data-action="delete"
            aria-label={t("labels.named", { action: t("subscriptions.delete"), name: shownName })}
            onClick={() => onDelete(subscription.id)}
          >
            <span aria-hidden="true">✕</span>
          </Button>
        </div>
      </div>
      <div className="mt-2 flex items-center gap-2 text-xs text-fg-2">
        <span className="rounded-1 bg-surface-2 px-1.5 py-0.5 font-mono">{subscription.format}</span>
        <span>{t("subscriptions.serverCount", { count: serverCount })}</span>
      </div>
      {updated && (
        <div className="mt-1 text-[11px] text-fg-3">
          {t("subscriptions.lastUpdated")}: {updated}
        </div>
      )}
    </Card>
  );
}
