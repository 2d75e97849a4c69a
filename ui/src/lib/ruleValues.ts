// Checks of a routing condition's value against its type, so that a rule
// whose value can never match is not saved.

/** What is wrong with a value, by the kind of value its type wants. */
export type ValueProblem = "empty" | "domain" | "suffix" | "keyword" | "address";

const LABEL = /^[\p{L}\p{N}_](?:[\p{L}\p{N}_-]{0,61}[\p{L}\p{N}_])?$/u;

/** A domain name: dot-separated labels of letters, digits, "_" and inner "-". */
export function isDomainName(text: string): boolean {
  if (text.length === 0 || text.length > 253) return false;
  return text.split(".").every((label) => LABEL.test(label));
}

export function isIpv4(text: string): boolean {
  const parts = text.split(".");
  return parts.length === 4 && parts.every((p) => /^(0|[1-9]\d{0,2})$/.test(p) && Number(p) <= 255);
}

export function isIpv6(text: string): boolean {
  const halves = text.split("::");
  if (halves.length > 2) return false;
  const groups = (half: string) => (half === "" ? [] : half.split(":"));
  const head = groups(halves[0]);
  const tail = halves.length === 2 ? groups(halves[1]) : [];
  const all = [...head, ...tail];
  // A dotted IPv4 address may stand in for the last two groups.
  let width = all.length;
  const last = all.at(-1);
  if (last !== undefined && last.includes(".")) {
    if (!isIpv4(last)) return false;
    all.pop();
    width += 1;
  }
  if (!all.every((g) => /^[0-9a-f]{1,4}$/i.test(g))) return false;
  return halves.length === 2 ? width <= 7 : width === 8;
}

/** An IPv4 or IPv6 address, alone or with a prefix length ("10.0.0.0/8", "fd00::/8"). */
export function isAddressOrRange(text: string): boolean {
  const [address, prefix, extra] = text.split("/");
  if (extra !== undefined) return false;
  const bits = isIpv4(address) ? 32 : isIpv6(address) ? 128 : 0;
  if (bits === 0) return false;
  return prefix === undefined || (/^(0|[1-9]\d{0,2})$/.test(prefix) && Number(prefix) <= bits);
}

/**
 * The problem of `value` (already trimmed) for a condition of `type`, or null
 * when it is usable. A type this page does not know is not checked.
 */
export function conditionValueProblem(type: string, value: string): ValueProblem | null {
  if (value === "") return "empty";
  switch (type) {
    case "domain_exact":
      return isDomainName(value) ? null : "domain";
    case "domain_suffix":
      // The built-in presets write suffixes with a leading dot (".cn").
      return isDomainName(value.startsWith(".") ? value.slice(1) : value) ? null : "suffix";
    case "domain_keyword":
      return /^[\p{L}\p{N}._-]+$/u.test(value) ? null : "keyword";
    case "ip_cidr":
      return isAddressOrRange(value) ? null : "address";
    default:
      return null;
  }
}
