// One page-wide slot for the router's navigate function, so that code outside
// components (the connection-lost toast) can change the route.

type Navigate = (path: string) => void;

let navigator: Navigate | null = null;

export function setNavigator(navigate: Navigate | null): void {
  navigator = navigate;
}

export function getNavigator(): Navigate | null {
  return navigator;
}
