import { readdirSync, readFileSync, statSync } from "node:fs";
import { join, relative } from "node:path";
import { describe, expect, it } from "vitest";

// One module owns each outside API: the host's bridge object is touched only
// in bridge/, the store library imported only in state/.
const source = join(__dirname);

function modules(folder: string): string[] {
  return readdirSync(folder).flatMap((name) => {
    const path = join(folder, name);
    if (statSync(path).isDirectory()) return modules(path);
    return /\.(ts|tsx)$/.test(name) && !/\.test\.tsx?$/.test(name) ? [path] : [];
  });
}

const files = modules(source).map((path) => ({ path: relative(source, path), text: readFileSync(path, "utf8") }));

describe("module boundaries", () => {
  it("reaches the host only through bridge/", () => {
    const offenders = files.filter(
      (f) => !f.path.startsWith("bridge/") && !f.path.startsWith("testing/") && /__TESSAL__|HOST_GLOBAL/.test(f.text),
    );
    expect(offenders.map((f) => f.path)).toEqual([]);
  });

  it("imports the store library only in state/", () => {
    const offenders = files.filter((f) => !f.path.startsWith("state/") && /from "zustand"/.test(f.text));
    expect(offenders.map((f) => f.path)).toEqual([]);
  });
});
