// Subscription addresses as the page shows them. Feed addresses often carry
// an access token in their query, their user part or a segment of their path;
// the page shows none of them, while the stored and fetched address stays the
// full one. The core masks addresses in its texts by the same rule (both test
// suites read src/base/testdata/url_masks.json).

const MASK = "***";

/** A word of an ordinary path segment: lowercase ASCII letters and digits, the digits in one run at most. */
const PATH_WORD = /^[a-z]*[0-9]*[a-z]*$/;
/** The longest such word ("subscription" has 12 letters, "configuration" 13). */
const MAX_WORD_LENGTH = 13;

/**
 * Whether a path segment may be an access token, that is, whether it is not
 * an ordinary path word. An ordinary segment is empty, or words joined by
 * single "-", "_" or ".", each word 1 to 13 lowercase ASCII letters and digits
 * with the digits in one run at most ("sub", "v1", "v2ray", "sub.txt",
 * "generate_204"). Anything else is taken for a token: a capital letter, a
 * longer word, letters and digits mixed, any other character ("~", "%", "+",
 * "=", text outside ASCII), a separator at either end or doubled.
 */
export function looksLikeToken(segment: string): boolean {
  if (segment === "") return false;
  return !segment.split(/[-_.]/).every((word) => word.length > 0 && word.length <= MAX_WORD_LENGTH && PATH_WORD.test(word));
}

const SCHEME_AND_AUTHORITY = /^[a-z][a-z0-9+.-]*:\/\/[^/?#]*/i;

/**
 * `url` with a non-empty user part, a non-empty query and every path segment
 * that looks like a token replaced by "***".
 */
export function maskUrlSecrets(url: string): string {
  const fragment = url.indexOf("#");
  const end = fragment === -1 ? url.length : fragment;
  // A "?" inside the fragment starts no query.
  const question = url.indexOf("?");
  const query = question !== -1 && question < end ? question : -1;
  const beforeQuery = url.slice(0, query === -1 ? end : query);
  const authority = SCHEME_AND_AUTHORITY.exec(beforeQuery)?.[0] ?? "";
  const head = authority.replace(/^([a-z][a-z0-9+.-]*:\/\/)([^/?#]+)@/i, `$1${MASK}@`);
  const path = beforeQuery
    .slice(authority.length)
    .split("/")
    .map((segment) => (looksLikeToken(segment) ? MASK : segment))
    .join("/");
  const search = query === -1 ? "" : query + 1 < end ? `?${MASK}` : "?";
  return head + path + search + url.slice(end);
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
