// Puts every store back to its state at page load, between tests.

import { i18n } from "../i18n";
import { configStore } from "../state/config";
import { connectionStore } from "../state/connection";
import { notificationsStore } from "../state/notifications";
import { serversStore } from "../state/servers";
import { subscriptionsStore } from "../state/subscriptions";
import { trayStore } from "../state/tray";

const stores = [configStore, connectionStore, notificationsStore, serversStore, subscriptionsStore, trayStore];
const initial = stores.map((store) => store.getState());

export function resetStores(): void {
  stores.forEach((store, index) => (store as { setState(s: unknown, replace: true): void }).setState(initial[index], true));
  void i18n.changeLanguage("en");
}
