import { ScreenPlaceholder } from "../placeholder";

export function MainScreen() {
  return <ScreenPlaceholder titleKey="nav.main" />;
}
