import { describe, expect, it } from "vitest";

import { conditionValueProblem } from "./ruleValues";

describe("conditionValueProblem", () => {
  it("accepts the values each condition type can match", () => {
    const rows: [string, string][] = [
      ["domain_suffix", ".cn"],
      ["domain_suffix", "cn"],
      ["domain_suffix", ".example.co.uk"],
      ["domain_suffix", "xn--80ak6aa92e.com"],
      ["domain_suffix", ".рф"],
      ["domain_exact", "www.example.com"],
      ["domain_exact", "localhost"],
      ["domain_exact", "_dmarc.example.com"],
      ["domain_keyword", "baidu"],
      ["domain_keyword", "163"],
      ["domain_keyword", "ad-service.io"],
      ["ip_cidr", "10.0.0.0/8"],
      ["ip_cidr", "192.168.1.1"],
      ["ip_cidr", "0.0.0.0/0"],
      ["ip_cidr", "224.0.0.0/4"],
      ["ip_cidr", "::1"],
      ["ip_cidr", "::/0"],
      ["ip_cidr", "fd00::/8"],
      ["ip_cidr", "2001:db8:0:0:0:0:0:1/128"],
      ["ip_cidr", "::ffff:192.0.2.1"],
      ["unknown_type", "anything at all"],
    ];
    for (const [type, value] of rows) expect(conditionValueProblem(type, value), `${type} ${value}`).toBeNull();
  });

  it("names the kind of value wanted for each refused one", () => {
    const rows: [string, string, string][] = [
      ["domain_suffix", "", "empty"],
      ["domain_suffix", "..cn", "suffix"],
      ["domain_suffix", ".", "suffix"],
      ["domain_suffix", "example.com.", "suffix"],
      ["domain_suffix", "*.example.com", "suffix"],
      ["domain_suffix", "https://example.com", "suffix"],
      ["domain_exact", "exa mple.com", "domain"],
      ["domain_exact", "-bad.example.com", "domain"],
      ["domain_exact", "bad-.example.com", "domain"],
      ["domain_exact", "example.com:443", "domain"],
      ["domain_exact", `${"a".repeat(64)}.com`, "domain"],
      ["domain_exact", `${"a.".repeat(127)}com`, "domain"],
      ["domain_keyword", "two words", "keyword"],
      ["domain_keyword", "ads/track", "keyword"],
      ["ip_cidr", "10.0.0.0/33", "address"],
      ["ip_cidr", "10.0.0/8", "address"],
      ["ip_cidr", "256.1.1.1", "address"],
      ["ip_cidr", "010.0.0.1", "address"],
      ["ip_cidr", "10.0.0.0/08", "address"],
      ["ip_cidr", "10.0.0.0/", "address"],
      ["ip_cidr", "10.0.0.0/8/8", "address"],
      ["ip_cidr", "example.com", "address"],
      ["ip_cidr", "fd00::/129", "address"],
      ["ip_cidr", "1::2::3", "address"],
      ["ip_cidr", "1:2:3:4:5:6:7", "address"],
      ["ip_cidr", "1:2:3:4:5:6:7:8:9", "address"],
      ["ip_cidr", "::12345", "address"],
      ["ip_cidr", "fe80::1%eth0", "address"],
      ["ip_cidr", "[::1]", "address"],
    ];
    for (const [type, value, problem] of rows) expect(conditionValueProblem(type, value), `${type} ${value}`).toBe(problem);
  });
});
