// Texts from outside (a server's or a subscription's name, an engine line, a
// core message) as one line of the page: the rule the core writes its logs,
// exports, reports and tray labels by (both test suites read
// src/base/testdata/control_escapes.json).

const WRITTEN: Record<number, string> = { 0x0a: "\\n", 0x0d: "\\r", 0x09: "\\t", 0x00: "\\0" };

/**
 * Control characters (U+0000..U+001F, U+007F..U+009F), the line and paragraph
 * separators, and the invisible characters that change how the text around
 * them reads: the bidi marks (U+200E, U+200F, U+061C), embeddings and
 * overrides (U+202A..U+202E), isolates (U+2066..U+2069), the zero width space
 * (U+200B) and the byte-order mark (U+FEFF).
 */
function writtenOut(code: number): boolean {
  if (code < 0x20 || (code >= 0x7f && code <= 0x9f)) return true;
  if (code < 0x61c) return false;
  return (
    code === 0x61c ||
    code === 0x200b ||
    code === 0x200e ||
    code === 0x200f ||
    (code >= 0x2028 && code <= 0x202e) ||
    (code >= 0x2066 && code <= 0x2069) ||
    code === 0xfeff
  );
}

/**
 * `text` with those characters written out as "\n", "\r", "\t", "\0" or
 * "\u{1b}", "\u{85}", "\u{2028}", "\u{202e}"; everything else, quotes and
 * backslashes included, stays.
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
