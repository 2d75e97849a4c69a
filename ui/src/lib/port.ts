// Reading the proxy port from what the user typed.

/**
 * The lowest and highest proxy port. The engine's HTTP inbound listens on the
 * port after the proxy port, so 65535 leaves it no room.
 */
export const MIN_PROXY_PORT = 1024;
export const MAX_PROXY_PORT = 65534;

/**
 * The decimal whole number at the start of `text` (leading white space and a
 * sign allowed; reading stops at the first non-digit) when it is a usable
 * proxy port, else null.
 */
export function readPort(text: string): number | null {
  const match = /^\s*([+-]?\d+)/.exec(text);
  if (!match) return null;
  const port = Number(match[1]);
  return port >= MIN_PROXY_PORT && port <= MAX_PROXY_PORT ? port : null;
}
