// The seven screens, in sidebar order, with their labels and icons.

import { BookOpen, House, Info, ScrollText, Server, Settings, Shield, type LucideIcon } from "lucide-react";
import type { ComponentType } from "react";

import type { TextKey } from "../i18n";

import { AboutScreen } from "../features/about/AboutScreen";
import { LogsScreen } from "../features/logs/LogsScreen";
import { MainScreen } from "../features/main/MainScreen";
import { RulesScreen } from "../features/rules/RulesScreen";
import { ServersScreen } from "../features/servers/ServersScreen";
import { SettingsScreen } from "../features/settings/SettingsScreen";
import { SubscriptionsScreen } from "../features/subscriptions/SubscriptionsScreen";

export interface Route {
  path: string;
  labelKey: TextKey;
  icon: LucideIcon;
  screen: ComponentType;
}

export const ROUTES: Route[] = [
  { path: "/", labelKey: "nav.main", icon: House, screen: MainScreen },
  { path: "/servers", labelKey: "nav.servers", icon: Server, screen: ServersScreen },
  { path: "/subscriptions", labelKey: "nav.subscriptions", icon: BookOpen, screen: SubscriptionsScreen },
  { path: "/rules", labelKey: "nav.rules", icon: Shield, screen: RulesScreen },
  { path: "/logs", labelKey: "nav.logs", icon: ScrollText, screen: LogsScreen },
  { path: "/settings", labelKey: "nav.settings", icon: Settings, screen: SettingsScreen },
  { path: "/about", labelKey: "nav.about", icon: Info, screen: AboutScreen },
];
