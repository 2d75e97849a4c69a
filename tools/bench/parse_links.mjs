#!/usr/bin/env node
// Reference timing: the subscription documents that subscription_bench parses,
// detected and parsed with Node's own URL, Buffer and JSON, as a JavaScript
// client would. The same reading as parse_links.py.
//
//   node parse_links.mjs DOCUMENT... [--warmup N] [--iterations N]
//
// Per document: one call that counts the servers and --warmup more, untimed
// (the JIT warms up as in a long-running client), then --iterations calls each
// timed alone (as subscription_bench --single_calls and parse_links.py time
// them). Prints the number of servers and the mean, median and best time of
// those single calls in milliseconds.

import { readFileSync } from 'node:fs';
import { performance } from 'node:perf_hooks';

const PROXY_TYPES = new Set(['vless', 'vmess', 'trojan', 'shadowsocks', 'hysteria2', 'tuic']);
const URL_SCHEMES = new Set(['vless', 'trojan', 'tuic', 'hysteria2', 'hy2']);

function b64decode(text) {
  const compact = text.replace(/\s+/g, '');
  if (!/^[A-Za-z0-9+/]*={0,2}$/.test(compact)) throw new Error('invalid base64');
  return Buffer.from(compact, 'base64');
}

function parseUrlLink(link) {
  const url = new URL(link);
  const query = Object.fromEntries(url.searchParams);
  const scheme = url.protocol.slice(0, -1);
  return {
    name: decodeURIComponent(url.hash.slice(1)) || url.hostname,
    address: url.hostname,
    port: Number(url.port),
    protocol: scheme === 'hy2' ? 'hysteria2' : scheme,
    user: decodeURIComponent(url.username),
    password: decodeURIComponent(url.password),
    sni: query.sni,
    transport_type: query.type,
    query,
  };
}

function parseVmess(link) {
  const doc = JSON.parse(b64decode(link.slice('vmess://'.length)).toString('utf8'));
  return {
    name: doc.ps || doc.add,
    address: doc.add,
    port: Number(doc.port ?? 0),
    protocol: 'vmess',
    uuid: doc.id,
    alter_id: Number(doc.aid ?? 0),
    transport_type: doc.net,
    ws_path: doc.path,
    tls: doc.tls === 'tls',
  };
}

function parseSs(link) {
  const rest = link.slice('ss://'.length);
  const hash = rest.indexOf('#');
  const main = hash < 0 ? rest : rest.slice(0, hash);
  const name = hash < 0 ? '' : decodeURIComponent(rest.slice(hash + 1));
  const at = main.indexOf('@');
  const userinfo = b64decode(main.slice(0, at)).toString('utf8');
  const colon = userinfo.indexOf(':');
  const url = new URL('ss://' + main.slice(at + 1));
  return {
    name: name || url.hostname,
    address: url.hostname,
    port: Number(url.port),
    protocol: 'ss',
    method: userinfo.slice(0, colon),
    password: userinfo.slice(colon + 1),
  };
}

function parseLink(line) {
  if (line.startsWith('vmess://')) return parseVmess(line);
  if (line.startsWith('ss://')) return parseSs(line);
  if (URL_SCHEMES.has(line.split('://', 1)[0])) return parseUrlLink(line);
  return null;
}

function parseLines(text) {
  const servers = [];
  for (let line of text.split('\n')) {
    line = line.trim();
    if (line && !line.startsWith('#')) {
      const server = parseLink(line);
      if (server !== null) servers.push(server);
    }
  }
  return servers;
}

function parseSingbox(doc) {
  const servers = [];
  for (const out of doc.outbounds ?? []) {
    if (typeof out !== 'object' || out === null || !PROXY_TYPES.has(out.type)) continue;
    if (!out.server || !out.server_port) continue;
    const tls = out.tls ?? {};
    const transport = out.transport ?? {};
    servers.push({
      name: out.tag ?? '', address: out.server, port: out.server_port, protocol: out.type,
      uuid: out.uuid, password: out.password, tls: tls.enabled, sni: tls.server_name,
      transport_type: transport.type, ws_path: transport.path,
    });
  }
  return servers;
}

function detectAndParse(text) {
  const stripped = text.trim();
  if (stripped.startsWith('{') || stripped.startsWith('[')) {
    try {
      const doc = JSON.parse(stripped);
      if (doc && !Array.isArray(doc) && 'servers' in doc && !('outbounds' in doc)) {
        return doc.servers.filter((s) => s.server && s.server_port);
      }
      return parseSingbox(doc);
    } catch {
      // not JSON: fall through
    }
  }
  try {
    const decoded = b64decode(stripped).toString('utf8');
    if (decoded.includes('://')) return parseLines(decoded);
  } catch {
    // not Base64: a plain list
  }
  return parseLines(text);
}

function main() {
  const args = process.argv.slice(2);
  let iterations = 200;
  let warmup = 20;
  const documents = [];
  for (let i = 0; i < args.length; ++i) {
    if (args[i] === '--iterations') iterations = Number(args[++i]);
    else if (args[i] === '--warmup') warmup = Number(args[++i]);
    else documents.push(args[i]);
  }
  for (const path of documents) {
    const text = readFileSync(path, 'utf8');
    const count = detectAndParse(text).length;
    for (let i = 0; i < warmup; ++i) detectAndParse(text);
    const times = [];
    for (let i = 0; i < iterations; ++i) {
      const start = performance.now();
      detectAndParse(text);
      times.push(performance.now() - start);
    }
    times.sort((a, b) => a - b);
    const mean = times.reduce((a, b) => a + b, 0) / times.length;
    const mid = times.length >> 1;
    const median = times.length % 2 ? times[mid] : (times[mid - 1] + times[mid]) / 2;
    console.log(`${path}: servers=${count} mean_ms=${mean.toFixed(3)} median_ms=${median.toFixed(3)} ` +
      `best_ms=${times[0].toFixed(3)}`);
  }
}

main();
