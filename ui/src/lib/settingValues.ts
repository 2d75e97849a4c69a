// Checks of the settings typed into text fields, so that a value the core
// cannot use is explained where it was typed instead of being saved.

import { MAX_PROXY_PORT, MIN_PROXY_PORT } from "./port";
import { isDomainName, isIpv4, isIpv6 } from "./ruleValues";

/** The proxy port `text` gives (digits only, blanks around allowed), or null when it is not a usable one. */
export function parseProxyPort(text: string): number | null {
  const trimmed = text.trim();
  if (!/^\d{1,5}$/.test(trimmed)) return null;
  const port = Number(trimmed);
  return port >= MIN_PROXY_PORT && port <= MAX_PROXY_PORT ? port : null;
}

const isHost = (host: string) =>
  isIpv4(host) || (host.startsWith("[") && host.endsWith("]") && isIpv6(host.slice(1, -1))) || isDomainName(host);

/** An IPv6 address with a zone, the interface to send by ("fe80::1%eth0"). */
const isZonedIpv6 = (text: string) => {
  const percent = text.indexOf("%");
  return percent > 0 && percent < text.length - 1 && isIpv6(text.slice(0, percent));
};

/** An IP address, zoned or not, also in the brackets a URL writes around one. */
const isIpLiteral = (text: string) => {
  const bare = text.startsWith("[") && text.endsWith("]") ? text.slice(1, -1) : text;
  return isIpv4(bare) || isIpv6(bare) || isZonedIpv6(bare);
};

/**
 * True when `text` names a DNS server: an IPv4 or IPv6 address (zoned or not,
 * in brackets or not), a DNS over HTTPS URL ("https://host/path") or a DNS
 * over TLS URL ("tls://host[:port]"). A blank value is usable too: the engine
 * then takes its built-in server.
 */
export function isDnsServer(text: string): boolean {
  const trimmed = text.trim();
  if (trimmed === "" || isIpLiteral(trimmed)) return true;
  const scheme = /^(https|tls):\/\//i.exec(trimmed);
  if (!scheme) return false;
  let url: URL;
  try {
    url = new URL(trimmed);
  } catch {
    return false;
  }
  if (url.username !== "" || url.password !== "") return false;
  // Only DoH carries a path; a DoT address is a host and a port.
  if (scheme[1].toLowerCase() === "tls" && (url.pathname !== "" && url.pathname !== "/" || url.search !== "" || url.hash !== "")) return false;
  return isHost(url.hostname);
}
