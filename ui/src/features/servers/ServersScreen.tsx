import { ScreenPlaceholder } from "../placeholder";

export function ServersScreen() {
  return <ScreenPlaceholder titleKey="servers.title" />;
}
