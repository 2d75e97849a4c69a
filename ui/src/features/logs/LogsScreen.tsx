import { ScreenPlaceholder } from "../placeholder";

export function LogsScreen() {
  return <ScreenPlaceholder titleKey="logs.title" />;
}
