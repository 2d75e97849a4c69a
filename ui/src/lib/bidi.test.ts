import { describe, expect, it } from "vitest";

import { isolatable, isolateInText } from "./bidi";

describe("isolatable", () => {
  it("leaves nothing in a name that could end its isolate early or carry past its end", () => {
    const shaping = "m\u202Egnp \u202B\u202A\u202D\u202C\u200E\u200F\u061C\u200B\uFEFF";
    const rows: [string, string, string][] = [
      ["plain text", "Berlin", "Berlin"],
      // The end of the isolate ends them.
      ["overrides, embeddings and marks", shaping, shaping],
      ["isolates that are closed", "a\u2066b\u2067c\u2069\u2069\u2068d\u2069", "a\u2066b\u2067c\u2069\u2069\u2068d\u2069"],
      ["a closer that closes nothing", "m\u2069\u202Egnp.exe", "m\u202Egnp.exe"],
      ["closers beyond those opened", "\u2069\u2066x\u2069\u2069y", "\u2066x\u2069y"],
      ["isolates left open", "\u2067a\u2068b", "\u2067a\u2068b\u2069\u2069"],
      [
        "paragraph and segment breaks",
        "a\u2029b\u001cc\u001dd\u001ee\u0085f\u000bg\u001fh",
        "a\\u{2029}b\\u{1c}c\\u{1d}d\\u{1e}e\\u{85}f\\u{b}g\\u{1f}h",
      ],
      ["other controls and separators", "x\r\ny\t\u0000\u001b[0m\u2028", "x\\r\\ny\\t\\0\\u{1b}[0m\\u{2028}"],
      ["the empty text", "", ""],
    ];
    for (const [what, text, content] of rows) expect(isolatable(text), what).toBe(content);
  });

  it("isolates a quoted text between U+2068 and U+2069, and quotes nothing for the empty text", () => {
    expect(isolateInText("Oslo")).toBe("\u2068Oslo\u2069");
    expect(isolateInText("\u2069x\u2066")).toBe("\u2068x\u2066\u2069\u2069");
    expect(isolateInText("")).toBe("");
  });
});
