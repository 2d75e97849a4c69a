import { ScreenPlaceholder } from "../placeholder";

export function SubscriptionsScreen() {
  return <ScreenPlaceholder titleKey="subscriptions.title" />;
}
