#!/usr/bin/env python3
"""Reference timing: the same subscription documents that subscription_bench
parses, detected and parsed by a short script of the standard library
(urllib.parse, base64, json), as a scripting-language client would.

    parse_links.py DOCUMENT... [--warmup N] [--iterations N]

Per document: one call that counts the servers and --warmup more, untimed, then
--iterations calls each timed alone (as subscription_bench --single_calls and
parse_links.mjs time them). Prints the number of servers and the mean, median
and best time of those single calls in milliseconds.
"""

import argparse
import base64
import binascii
import json
import statistics
import time
from urllib.parse import parse_qs, unquote, urlsplit


def b64decode(text):
    text = "".join(text.split())
    return base64.b64decode(text + "=" * (-len(text) % 4), validate=True)


def parse_url_link(link):
    url = urlsplit(link)
    query = {k: v[0] for k, v in parse_qs(url.query, keep_blank_values=True).items()}
    return {
        "name": unquote(url.fragment) or url.hostname,
        "address": url.hostname,
        "port": url.port,
        "protocol": "hysteria2" if url.scheme == "hy2" else url.scheme,
        "user": unquote(url.username or ""),
        "password": unquote(url.password or ""),
        "sni": query.get("sni"),
        "transport_type": query.get("type"),
        "query": query,
    }


def parse_vmess(link):
    doc = json.loads(b64decode(link[len("vmess://"):]).decode("utf-8"))
    return {
        "name": doc.get("ps") or doc.get("add"),
        "address": doc.get("add"),
        "port": int(doc.get("port", 0)),
        "protocol": "vmess",
        "uuid": doc.get("id"),
        "alter_id": int(doc.get("aid", 0)),
        "transport_type": doc.get("net"),
        "ws_path": doc.get("path"),
        "tls": doc.get("tls") == "tls",
    }


def parse_ss(link):
    rest, _, name = link[len("ss://"):].partition("#")
    userinfo, _, host_part = rest.partition("@")
    method, _, password = b64decode(userinfo).decode("utf-8").partition(":")
    url = urlsplit("ss://" + host_part)
    return {"name": unquote(name) or url.hostname, "address": url.hostname, "port": url.port,
            "protocol": "ss", "method": method, "password": password}


def parse_link(line):
    if line.startswith("vmess://"):
        return parse_vmess(line)
    if line.startswith("ss://"):
        return parse_ss(line)
    if line.split("://", 1)[0] in ("vless", "trojan", "tuic", "hysteria2", "hy2"):
        return parse_url_link(line)
    return None


def parse_lines(text):
    servers = []
    for line in text.splitlines():
        line = line.strip()
        if line and not line.startswith("#"):
            server = parse_link(line)
            if server is not None:
                servers.append(server)
    return servers


def parse_singbox(doc):
    servers = []
    for out in doc.get("outbounds", []):
        if not isinstance(out, dict) or out.get("type") not in (
                "vless", "vmess", "trojan", "shadowsocks", "hysteria2", "tuic"):
            continue
        if not out.get("server") or not out.get("server_port"):
            continue
        tls = out.get("tls") or {}
        transport = out.get("transport") or {}
        servers.append({
            "name": out.get("tag", ""), "address": out["server"], "port": out["server_port"],
            "protocol": out["type"], "uuid": out.get("uuid"), "password": out.get("password"),
            "tls": tls.get("enabled"), "sni": tls.get("server_name"),
            "transport_type": transport.get("type"), "ws_path": transport.get("path"),
        })
    return servers


def detect_and_parse(text):
    stripped = text.strip()
    if stripped[:1] in ("{", "["):
        try:
            doc = json.loads(stripped)
            if isinstance(doc, dict) and "servers" in doc and "outbounds" not in doc:
                return [s for s in doc["servers"] if s.get("server") and s.get("server_port")]
            return parse_singbox(doc)
        except ValueError:
            pass
    try:
        decoded = b64decode(stripped).decode("utf-8")
        if "://" in decoded:
            return parse_lines(decoded)
    except (binascii.Error, UnicodeDecodeError, ValueError):
        pass
    return parse_lines(text)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("documents", nargs="+")
    parser.add_argument("--warmup", type=int, default=20)
    parser.add_argument("--iterations", type=int, default=200)
    args = parser.parse_args()
    for path in args.documents:
        with open(path, encoding="utf-8") as f:
            text = f.read()
        count = len(detect_and_parse(text))
        for _ in range(args.warmup):
            detect_and_parse(text)
        times = []
        for _ in range(args.iterations):
            start = time.perf_counter()
            detect_and_parse(text)
            times.append(time.perf_counter() - start)
        mean = sum(times) / len(times) * 1000
        median = statistics.median(times) * 1000
        print(f"{path}: servers={count} mean_ms={mean:.3f} median_ms={median:.3f} "
              f"best_ms={min(times) * 1000:.3f}")


if __name__ == "__main__":
    main()
