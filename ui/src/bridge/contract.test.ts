import { readFileSync } from "node:fs";
import { join } from "node:path";
import ts from "typescript";
import { describe, expect, it } from "vitest";

// The page's mirrors of the bridge against contract.json, which the core's
// own test (bridge_contract_test) keeps equal to its command table, events
// and records: a command, field, reply or payload changed on one side fails
// here or there.

interface Contract {
  // command -> the key its argument is sent under -> whether it is required
  arguments: Record<string, Record<string, boolean>>;
  commands: string[];
  events: string[];
  // event -> the JSON form of its payload
  payloads: Record<string, string>;
  // record name -> JSON key -> the nested record's name, or null
  records: Record<string, Record<string, string | null>>;
  // command -> the JSON form of its reply
  replies: Record<string, string>;
}

type Members = ts.NodeArray<ts.TypeElement>;

function parse(source: string): ts.SourceFile {
  return ts.createSourceFile("bridge.ts", source, ts.ScriptTarget.Latest, true);
}

function interfaces(source: string): Map<string, Members> {
  const found = new Map<string, Members>();
  parse(source).forEachChild((node) => {
    if (ts.isInterfaceDeclaration(node)) found.set(node.name.text, node.members);
  });
  return found;
}

function aliases(source: string): Map<string, ts.TypeNode> {
  const found = new Map<string, ts.TypeNode>();
  parse(source).forEachChild((node) => {
    if (ts.isTypeAliasDeclaration(node)) found.set(node.name.text, node.type);
  });
  return found;
}

// The page's named types: type aliases by what they stand for, and the
// interfaces of the records.
interface Named {
  aliases: Map<string, ts.TypeNode>;
  records: Set<string>;
}

// A type in the core's notation of JSON forms: "string", "number", "boolean",
// "null", a record by its name, "T[]", "T | null"; literal types read as
// their kind and aliases as what they stand for. A name the files do not
// define (the compiler's to refuse) reads as "unknown".
function jsonForm(type: ts.TypeNode, named: Named): string {
  if (ts.isParenthesizedTypeNode(type)) return jsonForm(type.type, named);
  if (ts.isUnionTypeNode(type)) {
    const parts = [...new Set(type.types.map((t) => jsonForm(t, named)))];
    if (parts.includes("unknown")) return "unknown";
    const ordered = [...parts.filter((p) => p !== "null"), ...parts.filter((p) => p === "null")];
    return ordered.join(" | ");
  }
  if (ts.isArrayTypeNode(type)) {
    const element = jsonForm(type.elementType, named);
    if (element === "unknown") return element;
    return element.includes(" ") ? `(${element})[]` : `${element}[]`;
  }
  if (ts.isLiteralTypeNode(type)) {
    if (type.literal.kind === ts.SyntaxKind.NullKeyword) return "null";
    if (ts.isStringLiteral(type.literal)) return "string";
    if (ts.isNumericLiteral(type.literal)) return "number";
    return "boolean";
  }
  if (ts.isTypeReferenceNode(type) && ts.isIdentifier(type.typeName)) {
    const name = type.typeName.text;
    const alias = named.aliases.get(name);
    if (alias) return jsonForm(alias, named);
    return named.records.has(name) ? name : "unknown";
  }
  switch (type.kind) {
    case ts.SyntaxKind.StringKeyword:
      return "string";
    case ts.SyntaxKind.NumberKeyword:
      return "number";
    case ts.SyntaxKind.BooleanKeyword:
      return "boolean";
    case ts.SyntaxKind.UnknownKeyword:
      return "unknown";
    default:
      return type.getText();
  }
}

// A page type against the core's form of the same value; the core's generic
// JSON ("unknown") leaves the page's type to the page.
function sameForm(page: string, core: string): boolean {
  return core === "unknown" || page === "unknown" || page === core;
}

function propertyType(member: ts.TypeElement | undefined): ts.TypeNode | undefined {
  return member && ts.isPropertySignature(member) ? member.type : undefined;
}

function keyOf(member: ts.TypeElement): string | undefined {
  if (!member.name) return undefined;
  if (ts.isIdentifier(member.name) || ts.isStringLiteral(member.name)) return member.name.text;
  return undefined;
}

// The members of an object type written as `T`, `T[]`, `T | null` or `{ ... }`.
function membersOf(type: ts.TypeNode | undefined, named: Map<string, Members>): Members | undefined {
  if (!type) return undefined;
  if (ts.isUnionTypeNode(type)) {
    const objects = type.types.filter((t) => !(ts.isLiteralTypeNode(t) && t.literal.kind === ts.SyntaxKind.NullKeyword));
    return objects.length === 1 ? membersOf(objects[0], named) : undefined;
  }
  if (ts.isArrayTypeNode(type)) return membersOf(type.elementType, named);
  if (ts.isParenthesizedTypeNode(type)) return membersOf(type.type, named);
  if (ts.isTypeLiteralNode(type)) return type.members;
  if (ts.isTypeReferenceNode(type) && ts.isIdentifier(type.typeName)) return named.get(type.typeName.text);
  return undefined;
}

function compareRecord(
  where: string,
  members: Members,
  record: string,
  contract: Contract,
  named: Map<string, Members>,
  out: string[],
) {
  const fields = contract.records[record];
  const page = new Map(members.flatMap((m) => (keyOf(m) ? [[keyOf(m)!, m] as const] : [])));
  for (const key of page.keys()) if (!(key in fields)) out.push(`${where}.${key}: the core has no such field in ${record}`);
  for (const [key, nested] of Object.entries(fields)) {
    const member = page.get(key);
    if (!member) {
      out.push(`${where}.${key}: missing on the page (${record} has it)`);
      continue;
    }
    if (nested === null) continue;
    const inner = membersOf(ts.isPropertySignature(member) ? member.type : undefined, named);
    if (!inner) out.push(`${where}.${key}: not an object type on the page (${nested} in the core)`);
    else compareRecord(`${where}.${key}`, inner, nested, contract, named, out);
  }
}

// A command's `reply` as the page reads it against the core's reply.
function compareReply(command: string, member: ts.TypeElement, reply: string | undefined, named: Named, out: string[]) {
  const shape = ts.isPropertySignature(member) && member.type && ts.isTypeLiteralNode(member.type) ? member.type : undefined;
  const type = propertyType(shape?.members.find((m) => keyOf(m) === "reply"));
  if (!type || reply === undefined) return;
  const page = jsonForm(type, named);
  if (!sameForm(page, reply)) out.push(`command ${command}: the page reads a reply of ${page}, the core answers ${reply}`);
}

// A command's `args` as the page sends them against the keys the core reads.
function compareArguments(command: string, member: ts.TypeElement, keys: Record<string, boolean>, out: string[]) {
  const shape = ts.isPropertySignature(member) && member.type && ts.isTypeLiteralNode(member.type) ? member.type : undefined;
  const args = shape?.members.find((m) => keyOf(m) === "args");
  const type = args && ts.isPropertySignature(args) ? args.type : undefined;
  // `None` (no arguments) or an object type of the sent keys.
  const sent = type && ts.isTypeLiteralNode(type) ? type.members : [];
  const page = new Map(sent.flatMap((m) => (keyOf(m) ? [[keyOf(m)!, m.questionToken === undefined] as const] : [])));
  for (const key of page.keys()) if (!(key in keys)) out.push(`command ${command}: the core reads no argument ${key}`);
  for (const [key, required] of Object.entries(keys)) {
    if (required && page.get(key) !== true) out.push(`command ${command}: the core requires the argument ${key}`);
  }
}

// Every difference between the page's bridge files and the contract.
function mismatches(files: { types: string; commands: string; events: string }, contract: Contract): string[] {
  const out: string[] = [];
  const named = interfaces(files.types);
  const typeNames: Named = { aliases: aliases(files.types), records: new Set(named.keys()) };
  for (const [name, members] of named) {
    if (name in contract.records) compareRecord(name, members, name, contract, named, out);
    else out.push(`${name}: no record of that name in the core`);
  }
  const commands = new Set(contract.commands);
  for (const member of interfaces(files.commands).get("Commands") ?? []) {
    const name = keyOf(member);
    if (!name) continue;
    if (!commands.has(name)) {
      out.push(`command ${name}: not in the core's command table`);
      continue;
    }
    compareArguments(name, member, contract.arguments[name] ?? {}, out);
    compareReply(name, member, contract.replies[name], typeNames, out);
  }
  const events = new Map((interfaces(files.events).get("Events") ?? []).flatMap((m) => (keyOf(m) ? [[keyOf(m)!, m] as const] : [])));
  for (const name of contract.events) if (!events.has(name)) out.push(`event ${name}: not in the page's Events`);
  for (const [name, member] of events) {
    const payload = contract.payloads[name];
    if (payload === undefined) {
      out.push(`event ${name}: the core sends no such event`);
      continue;
    }
    const type = propertyType(member);
    const page = type ? jsonForm(type, typeNames) : "unknown";
    if (!sameForm(page, payload)) out.push(`event ${name}: the page reads a payload of ${page}, the core sends ${payload}`);
  }
  return out;
}

const read = (name: string) => readFileSync(join(__dirname, name), "utf8");
const contract = JSON.parse(read("contract.json")) as Contract;
const bridge = { types: read("types.ts"), commands: read("commands.ts"), events: read("events.ts") };

describe("bridge contract", () => {
  it("the page's commands, events and records match the core's", () => {
    expect(mismatches(bridge, contract)).toEqual([]);
  });

  it.each([
    [
      "a renamed field",
      { types: "export interface LogEntry { timestamp: string; level: string; text: string; }" },
      ["LogEntry.text: the core has no such field in LogEntry", "LogEntry.message: missing on the page (LogEntry has it)"],
    ],
    [
      "a renamed field of a nested record written inline",
      {
        types: bridge.types.replace("favorites: { id: string; name: string; status: string }[]", "favorites: { id: string; title: string; status: string }[]"),
      },
      [
        "TrayMenuData.favorites.title: the core has no such field in FavServer",
        "TrayMenuData.favorites.name: missing on the page (FavServer has it)",
      ],
    ],
    [
      "a field of a nested record in a named interface",
      { types: bridge.types.replace("  sessions: SessionStats[];", "  sessions: SessionStat[];") },
      ["StatsData.sessions: not an object type on the page (SessionStats in the core)"],
    ],
    [
      "a record the core does not have",
      { types: bridge.types + "\nexport interface Tunnel { name: string; }\n" },
      ["Tunnel: no record of that name in the core"],
    ],
    [
      "a renamed command",
      { commands: bridge.commands.replace("get_logs:", "get_log:") },
      ["command get_log: not in the core's command table"],
    ],
    [
      "a renamed argument key",
      { commands: bridge.commands.replace("{ vlessLink: string }", "{ link: string }") },
      [
        "command add_server_manual: the core reads no argument link",
        "command add_server_manual: the core requires the argument vlessLink",
      ],
    ],
    [
      "a required argument sent as optional",
      { commands: bridge.commands.replace("connect: { args: { serverId: string }", "connect: { args: { serverId?: string }") },
      ["command connect: the core requires the argument serverId"],
    ],
    [
      "a renamed event",
      { events: bridge.events.replace('"tray-action"', '"tray-clicked"') },
      ["event tray-action: not in the page's Events", "event tray-clicked: the core sends no such event"],
    ],
    [
      "a reply of another form",
      { commands: bridge.commands.replace("ping_server: { args: { id: string }; reply: number }", "ping_server: { args: { id: string }; reply: string }") },
      ["command ping_server: the page reads a reply of string, the core answers number"],
    ],
    [
      "a list reply read as one record",
      { commands: bridge.commands.replace("fetch_subscription: { args: { id: string }; reply: Server[] }", "fetch_subscription: { args: { id: string }; reply: Server }") },
      ["command fetch_subscription: the page reads a reply of Server, the core answers Server[]"],
    ],
    [
      "an optional reply read as always there",
      { commands: bridge.commands.replace("reply: UpdateInfo | null", "reply: UpdateInfo") },
      ["command check_for_updates: the page reads a reply of UpdateInfo, the core answers UpdateInfo | null"],
    ],
    [
      "an event payload of another form",
      { events: bridge.events.replace('"tun2proxy-restarted": number', '"tun2proxy-restarted": string') },
      ["event tun2proxy-restarted: the page reads a payload of string, the core sends number"],
    ],
    [
      "a renamed field of an event's payload record",
      { types: bridge.types.replace("  exit_status: string;", "  exit_code: string;") },
      [
        "Tun2proxyDied.exit_code: the core has no such field in Tun2proxyDied",
        "Tun2proxyDied.exit_status: missing on the page (Tun2proxyDied has it)",
      ],
    ],
  ])("finds %s", (_, change, expected) => {
    expect(mismatches({ ...bridge, ...change }, contract)).toEqual(expected);
  });
});
