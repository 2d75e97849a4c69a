// Subscription addresses as the page shows them. Feed addresses often carry
// an access token in their query or their user part; the page shows neither,
// while the stored and fetched address stays the full one.

const MASK = "***";

/** `url` with a non-empty user part and a non-empty query replaced by "***". */
export function maskUrlSecrets(url: string): string {
  let masked = url.replace(/^([a-z][a-z0-9+.-]*:\/\/)([^/?#]+)@/i, `$1${MASK}@`);
  const fragment = masked.indexOf("#");
  const end = fragment === -1 ? masked.length : fragment;
  // A "?" inside the fragment starts no query.
  const query = masked.indexOf("?");
  if (query !== -1 && query + 1 < end) masked = masked.slice(0, query + 1) + MASK + masked.slice(end);
  return masked;
}

const HAS_SCHEME = /^[a-z][a-z0-9+.-]*:\/\//i;

/**
 * A subscription's name as the page shows it. A subscription added without a
 * name is named by its address, token and all: such a name, and any name
 * written as an address, is masked as the address is.
 */
export function subscriptionLabel(subscription: { name: string; url: string }): string {
  const { name, url } = subscription;
  return name.trim() === url.trim() || HAS_SCHEME.test(name.trim()) ? maskUrlSecrets(name.trim()) : name;
}

/** The first `max` characters and "..." when `text` is longer, else `text` whole. */
export function shortenText(text: string, max: number): string {
  const characters = Array.from(text);
  return characters.length > max ? `${characters.slice(0, max).join("")}...` : text;
}
