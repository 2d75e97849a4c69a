// Records Node's WHATWG URL results for the inputs in inputs.txt into
// src/base/testdata/url_oracle.json, which url_tests replays against our parser.
//
// Usage (from the repository root): node tools/url_oracle/generate.mjs
//
// inputs.txt holds one case per line: a JSON string (the input, parsed without
// a base) or a JSON array [input, base]. Empty lines and lines starting with
// "//" are skipped. JSON escapes let a case hold tabs, line breaks and NUL.

import { readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const root = join(here, '..', '..');
const inputsPath = join(here, 'inputs.txt');
const outputPath = join(root, 'src', 'base', 'testdata', 'url_oracle.json');

const cases = [];
for (const [index, raw] of readFileSync(inputsPath, 'utf8').split('\n').entries()) {
  const line = raw.trim();
  if (line === '' || line.startsWith('//')) continue;
  let parsed;
  try {
    parsed = JSON.parse(line);
  } catch (error) {
    throw new Error(`inputs.txt line ${index + 1}: ${error.message}`);
  }
  const [input, base] = Array.isArray(parsed) ? parsed : [parsed, null];
  cases.push({ input, base });
}

const results = cases.map(({ input, base }) => {
  const row = { input, base };
  let url;
  try {
    url = base === null ? new URL(input) : new URL(input, base);
  } catch {
    row.failure = true;
    return row;
  }
  for (const key of ['href', 'protocol', 'username', 'password', 'hostname', 'host', 'port',
                     'pathname', 'search', 'hash']) {
    row[key] = url[key];
  }
  row.searchParams = [...url.searchParams];
  return row;
});

const header = `Recorded by tools/url_oracle/generate.mjs with Node ${process.version} ` +
               `(ada ${process.versions.ada ?? 'unknown'}); do not edit by hand.`;
writeFileSync(outputPath, JSON.stringify([header, ...results], null, 1) + '\n');
console.log(`wrote ${results.length} cases to ${outputPath}`);
