import { ScreenPlaceholder } from "../placeholder";

export function SettingsScreen() {
  return <ScreenPlaceholder titleKey="settings.title" />;
}
