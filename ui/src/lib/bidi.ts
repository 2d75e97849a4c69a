// Names and addresses from outside drawn among the page's own texts. Their
// bidirectional controls (overrides, embeddings, isolates, marks) may shape
// the name itself but never the text around it: the name is drawn as an
// isolate, a <bdi> in markup or U+2068 ... U+2069 inside a message. The
// browser ends an isolate at the first U+2069 that closes nothing inside it,
// lets an isolate left open inside take in the text after it, and ends every
// isolate at a paragraph or segment break, so the text is mended first.

import { escapeControls } from "./escape";

const FIRST_STRONG_ISOLATE = "\u2068";
const POP_DIRECTIONAL_ISOLATE = "\u2069";
/** LEFT-TO-RIGHT, RIGHT-TO-LEFT and FIRST STRONG ISOLATE. */
const ISOLATE_OPENERS = new Set(["\u2066", "\u2067", "\u2068"]);

/**
 * Control characters and the line and paragraph separators: the paragraph
 * and segment breaks among them (U+001C..U+001E, U+0085, U+2029; U+000B,
 * U+001F) end every isolate, and none of them belongs on screen.
 */
const CONTROLS = /[\u0000-\u001f\u007f-\u009f\u2028\u2029]+/g;

/**
 * `text` as the content of an isolate that nothing in it can end early or
 * carry past its end: a U+2069 that closes no isolate opened before it in
 * the text is dropped (on its own it does nothing), the isolates left open
 * are closed at the end, and control characters are written out as the
 * escape rule writes them ("\n", "\u{2029}"). Overrides, embeddings and marks
 * stay: the end of the isolate ends them.
 */
export function isolatable(text: string): string {
  const written = text.replace(CONTROLS, escapeControls);
  let open = 0;
  let out = "";
  let copied = 0;
  for (let i = 0; i < written.length; i++) {
    const c = written[i];
    if (ISOLATE_OPENERS.has(c)) open++;
    else if (c === POP_DIRECTIONAL_ISOLATE) {
      if (open > 0) open--;
      else {
        out += written.slice(copied, i);
        copied = i + 1;
      }
    }
  }
  return out + written.slice(copied) + POP_DIRECTIONAL_ISOLATE.repeat(open);
}

/**
 * `text` isolated for a message that quotes it: between U+2068 and U+2069
 * and mended by `isolatable`. The empty text stays empty.
 */
export function isolateInText(text: string): string {
  return text === "" ? "" : FIRST_STRONG_ISOLATE + isolatable(text) + POP_DIRECTIONAL_ISOLATE;
}
