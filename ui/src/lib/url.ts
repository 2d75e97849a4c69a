// Subscription addresses as the page shows them. Feed addresses often carry
// an access token in their query, their user part or a segment of their path;
// the page shows none of them, while the stored and fetched address stays the
// full one. The core masks addresses in its texts by the same rule, from the
// same list of path words (both test suites read
// src/base/testdata/url_masks.json).

import pathWords from "../../../src/base/url_path_words.json";

const MASK = "***";

/** The path words that stay readable, and the document suffixes one of them may carry. */
const WORDS: ReadonlySet<string> = new Set(pathWords.words);
const SUFFIXES: readonly string[] = pathWords.suffixes;

/**
 * Whether a path segment may be an access token, that is, whether it is not
 * one of the path words that stay readable. A shape cannot tell a token of
 * letters ("abcdefghijkl"), digits ("483920") or words joined by dots
 * ("tok.en.x") from a word, so only the fixed list of
 * src/base/url_path_words.json stays ("sub", "api", "v1", "clash", "link",
 * "config" and the like), alone or with the suffix of a document ("sub.txt",
 * "clash.yaml"); an empty segment stays too, anything else is masked.
 */
export function looksLikeToken(segment: string): boolean {
  if (segment === "" || WORDS.has(segment)) return false;
  return !SUFFIXES.some(
    (suffix) => segment.length > suffix.length && segment.endsWith(suffix) && WORDS.has(segment.slice(0, -suffix.length)),
  );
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
