import { ScreenPlaceholder } from "../placeholder";

export function RulesScreen() {
  return <ScreenPlaceholder titleKey="rules.title" />;
}
