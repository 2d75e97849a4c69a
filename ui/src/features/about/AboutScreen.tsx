import { ScreenPlaceholder } from "../placeholder";

export function AboutScreen() {
  return <ScreenPlaceholder titleKey="about.title" />;
}
