import { describe, expect, it } from "vitest";

import { displayHost } from "./host";

describe("displayHost", () => {
  it.each([
    ["%D0%BF%D1%80%D0%B8%D0%BC%D0%B5%D1%80.%D1%80%D1%84", "\u043f\u0440\u0438\u043c\u0435\u0440.\u0440\u0444"],
    ["\u043f\u0440\u0438\u043c\u0435\u0440.\u0440\u0444", "\u043f\u0440\u0438\u043c\u0435\u0440.\u0440\u0444"],
    ["edge.example.net", "edge.example.net"],
    ["2001:db8::1", "2001:db8::1"],
    // Escapes that spell no UTF-8 text, or a bare "%", stay as they are.
    ["%FF.example", "%FF.example"],
    ["100%.example", "100%.example"],
  ])("%s is shown as %s", (address, shown) => {
    expect(displayHost(address)).toBe(shown);
  });

  // A record without an address (an older or hand-edited file) shows no host
  // instead of stopping the screen that lists it.
  it("shows nothing for a missing address", () => {
    expect(displayHost(undefined)).toBe("");
    expect(displayHost("")).toBe("");
  });
});
