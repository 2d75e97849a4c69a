// Texts from outside (a server's or a subscription's name, an engine line, a
// core message) as one line of the page: the rule the core writes its logs,
// exports, reports and tray labels by (both test suites read
// src/base/testdata/control_escapes.json).

const WRITTEN: Record<number, string> = { 0x0a: "\\n", 0x0d: "\\r", 0x09: "\\t", 0x00: "\\0" };

/** Control characters (U+0000..U+001F, U+007F..U+009F) and the line and paragraph separators. */
function writtenOut(code: number): boolean {
  return code < 0x20 || (code >= 0x7f && code <= 0x9f) || code === 0x2028 || code === 0x2029;
}

/**
 * `text` with its control characters and line separators written out as
 * "\n", "\r", "\t", "\0" or "\u{1b}", "\u{85}", "\u{2028}"; everything else,
 * quotes and backslashes included, stays.
 */
export function escapeControls(text: string): string {
  let out = "";
  let copied = 0;
  for (let i = 0; i < text.length; i++) {
    const code = text.charCodeAt(i);
    if (!writtenOut(code)) continue;
    out += text.slice(copied, i) + (WRITTEN[code] ?? `\\u{${code.toString(16)}}`);
    copied = i + 1;
  }
  return copied === 0 ? text : out + text.slice(copied);
}
