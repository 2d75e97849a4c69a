/*
 * Supplies test data for the structural check of a sing-box configuration: one document that
 * passes, a list of changes that each break it, and a list of changes that leave it passing. A
 * change is a function that edits a document in place, and it reaches its target by array position
 * in the valid document, so the three must be kept in step. The last function joins the pieces: it
 * applies each breaking change to a new valid document, runs the staged check, and keeps the names
 * of the faults that stop the engine neither at check nor at start.
 */
#include "testing/singbox_schema_cases.h"

#include "testing/singbox_schema.h"

namespace testing_support {

using base::json::Value;

// Parses the text anew on each call, so a caller owns the result and may edit it freely. Order
// matters here: the cases write outbounds[5] for s5, route.rules[2] for the rule with ip_cidr and
// dns.servers[1] for dns_remote. An entry inserted before one of these would send changes to the
// wrong object and make the paths in the expected texts wrong, so new entries belong at the end of
// an array.
Value schema_valid_document() {
  // Several values are here because a case depends on them. The TLS of s1 has a server_name and
  // that of s2 has none, which decides whether an empty server is accepted. The password of s3
  // holds two keys joined by a colon, so switching the method to chacha is enough to get "takes
  // one key only".
  return base::json::parse(R"({
    "log": {"level": "warn", "timestamp": true},
    "outbounds": [
      {"type": "selector", "tag": "proxy-out", "outbounds": ["s1", "s2"], "default": "s2"},
      {"type": "vless", "tag": "s1", "server": "192.0.2.1", "server_port": 443, "uuid": "u",
       "tls": {"enabled": true, "server_name": "a.example",
               "utls": {"enabled": true, "fingerprint": "chrome"},
               "reality": {"enabled": true,
                           "public_key": "jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0",
                           "short_id": "01"}},
       "transport": {"type": "grpc", "service_name": "svc"}},
      {"type": "hysteria2", "tag": "s2", "server": "192.0.2.2", "server_port": 443,
       "tls": {"enabled": true}, "obfs": {"type": "salamander", "password": "op"}},
      {"type": "shadowsocks", "tag": "s3", "server": "192.0.2.3", "server_port": 8388,
       "method": "2022-blake3-aes-128-gcm",
       "password": "a2tra2tra2tra2tra2traw==:a2tra2tra2tra2tra2traw=="},
      {"type": "tuic", "tag": "s4", "server": "192.0.2.4", "server_port": 443,
       "uuid": "5e6f7a8b-9c0d-4e1f-a2b3-c4d5e6f7a8b9", "tls": {"enabled": true}},
      {"type": "vmess", "tag": "s5", "server": "192.0.2.5", "server_port": 443, "uuid": "u",
       "security": "aes-128-cfb",
       "tls": {"enabled": true, "utls": {"enabled": true, "fingerprint": "chrome_pq"}},
       "transport": {"type": "ws", "path": "/a%2Fb", "max_early_data": 2048,
                     "early_data_header_name": "Sec-WebSocket-Protocol"}},
      {"type": "direct", "tag": "direct"},
      {"type": "block", "tag": "block"}
    ],
    "inbounds": [
      {"type": "socks", "tag": "socks-in", "listen": "127.0.0.1", "listen_port": 1080},
      {"type": "http", "tag": "http-in", "listen": "127.0.0.1", "listen_port": 1081}
    ],
    "route": {"rules": [{"action": "sniff"}, {"protocol": "dns", "action": "hijack-dns"},
                        {"ip_cidr": ["10.0.0.0/8", "192.168.0.1", "2001:db8::1"],
                         "outbound": "direct"}],
              "final": "proxy-out", "default_domain_resolver": "dns_resolver"},
    "dns": {"servers": [{"tag": "dns_resolver", "type": "udp", "server": "1.1.1.1", "server_port": 53},
                        {"tag": "dns_remote", "type": "https", "server": "8.8.8.8", "detour": "proxy-out"}],
            "final": "dns_resolver"},
    "experimental": {"clash_api": {"external_controller": "127.0.0.1:9090", "secret": "s"}}
  })")
      .value();
}

// Each entry holds a name, the change, and text expected among the problems. Some texts are only
// part of a problem, such as "needs uTLS enabled", which names no place, so they have to be
// searched for inside the problems and not compared whole.
std::vector<SchemaFault> schema_fault_cases() {
  // Many cases sit just past a limit: prefix 33 on an IPv4 address whose longest is 32, port
  // 65536, a short id of 3 digits (odd) or 18 (more than 16), and a path that ends in "%2", one
  // hex digit short. The limits differ by place: port 0 is a fault for the controller, yet it is
  // accepted as an outbound's server_port.
  return {
      {"selector names a missing tag", [](Value& d) { d["outbounds"][0]["outbounds"][1] = "s9"; },
       "outbounds[0].outbounds[1]: names no outbound 's9'"},
      {"default outside the group", [](Value& d) { d["outbounds"][0]["default"] = "direct"; },
       "outbounds[0].default: 'direct' is not in the group"},
      {"repeated tag", [](Value& d) { d["outbounds"][2]["tag"] = "s1"; }, "'s1' used twice"},
      {"missing uuid", [](Value& d) { d["outbounds"][1].erase("uuid"); },
       "outbounds[1].uuid: missing"},
      {"port as text", [](Value& d) { d["outbounds"][1]["server_port"] = "443"; },
       "outbounds[1].server_port: must be an integer"},
      {"unknown field", [](Value& d) { d["outbounds"][1]["alter_id"] = 0; },
       "outbounds[1].alter_id: unknown field"},
      {"REALITY without a key",
       [](Value& d) { d["outbounds"][1]["tls"]["reality"].erase("public_key"); },
       "reality.public_key: missing"},
      {"REALITY without uTLS", [](Value& d) { d["outbounds"][1]["tls"].erase("utls"); },
       "needs uTLS enabled"},
      {"QUIC protocol without TLS", [](Value& d) { d["outbounds"][2].erase("tls"); },
       "outbounds[2].tls: missing"},
      {"unknown transport", [](Value& d) { d["outbounds"][1]["transport"]["type"] = "kcp"; },
       "'kcp' is not a transport"},
      {"QUIC transport without TLS",
       [](Value& d) {
         // Replacing the whole object, not just its type, also drops the path and early data
         // fields that belong to the ws transport. What is left to complain about is the TLS
         // erased on the next line.
         d["outbounds"][5]["transport"] = {{"type", "quic"}};
         d["outbounds"][5].erase("tls");
       },
       "outbounds[5].transport: a QUIC transport needs TLS enabled"},
      {"QUIC transport with TLS off",
       [](Value& d) {
         // Here the tls object is present but disabled, and the same text is expected as when it
         // is absent: presence alone does not satisfy a QUIC transport.
         d["outbounds"][5]["transport"] = {{"type", "quic"}};
         d["outbounds"][5]["tls"] = {{"enabled", false}};
       },
       "outbounds[5].transport: a QUIC transport needs TLS enabled"},
      {"REALITY key not 32 bytes",
       [](Value& d) { d["outbounds"][1]["tls"]["reality"]["public_key"] = "pk"; },
       "outbounds[1].tls.reality.public_key: is not 32 bytes of URL-safe Base64"},
      {"REALITY short id of odd length",
       [](Value& d) { d["outbounds"][1]["tls"]["reality"]["short_id"] = "012"; },
       "outbounds[1].tls.reality.short_id: is not up to 16 hex digits"},
      {"REALITY short id too long",
       [](Value& d) { d["outbounds"][1]["tls"]["reality"]["short_id"] = "0123456789abcdef01"; },
       "outbounds[1].tls.reality.short_id: is not up to 16 hex digits"},
      {"obfs without password", [](Value& d) { d["outbounds"][2]["obfs"].erase("password"); },
       "outbounds[2].obfs.password: missing"},
      {"obfs type", [](Value& d) { d["outbounds"][2]["obfs"]["type"] = "gfw"; },
       "outbounds[2].obfs.type: 'gfw' is not accepted"},
      {"2022 key of the wrong length",
       [](Value& d) {
         // Well-formed Base64, but of 32 bytes, where the AES-128 method takes a 16-byte key. The
         // length is the fault, not the encoding.
         d["outbounds"][3]["password"] = "a2tra2tra2tra2tra2tra2tra2tra2tra2tra2tra2s=";
       },
       "outbounds[3].password: is not the Base64 of a key of 2022-blake3-aes-128-gcm"},
      {"2022 key list with chacha",
       [](Value& d) { d["outbounds"][3]["method"] = "2022-blake3-chacha20-poly1305"; },
       "outbounds[3].password: takes one key only"},
      {"empty Shadowsocks password",
       [](Value& d) {
         // Under a 2022 method the password must be a key of fixed length. Moving to a plain
         // method first makes emptiness itself the thing reported.
         d["outbounds"][3]["method"] = "aes-128-gcm";
         d["outbounds"][3]["password"] = "";
       },
       "outbounds[3].password: must not be empty"},
      {"Shadowsocks method", [](Value& d) { d["outbounds"][3]["method"] = "aes-128-ocb"; },
       "outbounds[3].method: 'aes-128-ocb' is not accepted"},
      {"Shadowsocks with TLS",
       [](Value& d) {
         // The object would be valid on another outbound type. It is refused because Shadowsocks
         // has no such field, whatever its content.
         d["outbounds"][3]["tls"] = {{"enabled", true}};
       },
       "outbounds[3].tls: unknown field"},
      {"Shadowsocks with a transport",
       [](Value& d) {
         d["outbounds"][3]["transport"] = {{"type", "ws"}};
       },
       "outbounds[3].transport: unknown field"},
      {"TUIC uuid", [](Value& d) { d["outbounds"][4]["uuid"] = "not-a-uuid"; },
       "outbounds[4].uuid: is not a UUID"},
      {"TUIC congestion control",
       [](Value& d) { d["outbounds"][4]["congestion_control"] = "reno"; },
       "outbounds[4].congestion_control: 'reno' is not accepted"},
      {"VMess security as documented",
       [](Value& d) { d["outbounds"][5]["security"] = "aes-128-ctr"; },
       "outbounds[5].security: 'aes-128-ctr' is not accepted"},
      {"uTLS fingerprint",
       [](Value& d) { d["outbounds"][5]["tls"]["utls"]["fingerprint"] = "chrome_120"; },
       "outbounds[5].tls.utls.fingerprint: 'chrome_120' is not accepted"},
      {"VLESS flow", [](Value& d) { d["outbounds"][1]["flow"] = "xtls-rprx-direct"; },
       "outbounds[1].flow: 'xtls-rprx-direct' is not accepted"},
      {"ws path with a bare %", [](Value& d) { d["outbounds"][5]["transport"]["path"] = "/a%zz"; },
       "outbounds[5].transport.path: has a '%' without two hex digits"},
      {"ws path ending in %2", [](Value& d) { d["outbounds"][5]["transport"]["path"] = "/a%2"; },
       "outbounds[5].transport.path: has a '%' without two hex digits"},
      {"early data as text",
       [](Value& d) { d["outbounds"][5]["transport"]["max_early_data"] = "2048"; },
       "outbounds[5].transport.max_early_data: must be a non-negative integer"},
      {"empty domain item",
       [](Value& d) {
         // The good item comes first, so a check that looked only at the start of the list would
         // miss the empty one.
         d["route"]["rules"][2]["domain_suffix"] = Value::array({".a", ""});
       },
       "route.rules[2].domain_suffix: holds an empty value"},
      {"inbound ports collide", [](Value& d) { d["inbounds"][1]["listen_port"] = 1080; },
       "inbounds[1].listen_port: 1080 is also inbounds[0]'s"},
      {"inbound port out of range", [](Value& d) { d["inbounds"][1]["listen_port"] = 65536; },
       "port 65536 out of range"},
      {"route rule names a missing tag", [](Value& d) { d["route"]["rules"][2]["outbound"] = "x"; },
       "route.rules[2].outbound: names no outbound 'x'"},
      {"route rule without outbound", [](Value& d) { d["route"]["rules"][2].erase("outbound"); },
       "route.rules[2].outbound: missing"},
      {"malformed CIDR", [](Value& d) { d["route"]["rules"][2]["ip_cidr"][0] = "10.0.0.0/33"; },
       "'10.0.0.0/33' is not a CIDR range"},
      {"final names a missing tag", [](Value& d) { d["route"]["final"] = "nope"; },
       "route.final: names no outbound 'nope'"},
      {"resolver names a missing DNS server",
       [](Value& d) { d["route"]["default_domain_resolver"] = "dns_x"; },
       "names no DNS server 'dns_x'"},
      {"DNS detour to a missing tag", [](Value& d) { d["dns"]["servers"][1]["detour"] = "gone"; },
       "dns.servers[1].detour: names no outbound 'gone'"},
      {"DNS detour to an empty direct outbound",
       [](Value& d) { d["dns"]["servers"][1]["detour"] = "direct"; }, "empty direct outbound"},
      {"DNS server as a domain name",
       [](Value& d) { d["dns"]["servers"][1]["server"] = "dns.google"; },
       "a domain name needs domain_resolver"},
      {"DNS final names a missing server", [](Value& d) { d["dns"]["final"] = "dns_y"; },
       "dns.final: names no DNS server 'dns_y'"},
      {"controller port",
       [](Value& d) { d["experimental"]["clash_api"]["external_controller"] = "127.0.0.1:70000"; },
       "'70000' is not a port"},
      {"log level", [](Value& d) { d["log"]["level"] = "WARN"; }, "'WARN' is not accepted"},
      {"TLS with no name to verify", [](Value& d) { d["outbounds"][2]["server"] = ""; },
       "outbounds[2].tls.server_name: missing while the server is empty"},
      {"outbound port out of range", [](Value& d) { d["outbounds"][1]["server_port"] = 65536; },
       "outbounds[1].server_port: port 65536 out of range 0-65535"},
      {"unknown top-level key", [](Value& d) { d["routing"] = Value::object(); },
       "document.routing: unknown field"},
      {"empty tag", [](Value& d) { d["outbounds"][4]["tag"] = ""; }, "outbounds[4].tag: is empty"},
      {"selector member with an empty tag",
       [](Value& d) {
         // Both sides become empty on purpose. A plain comparison of names would match the member
         // "" to the tag "", but an empty tag must not count as a name that can be referred to.
         // The empty tag is a fault in its own right, so the expected text need not be the only
         // problem found.
         d["outbounds"][1]["tag"] = "";
         d["outbounds"][0]["outbounds"][0] = "";
       },
       "outbounds[0].outbounds[0]: names no outbound ''"},
      {"DNS server as a domain name with no resolver",
       [](Value& d) {
         // This server is also the one that default_domain_resolver names. Erasing that default
         // matters: while it is set, the earlier case with a domain name expects the other text,
         // "a domain name needs domain_resolver".
         d["dns"]["servers"][0]["server"] = "dns.google";
         d["route"].erase("default_domain_resolver");
       },
       "a domain name with no domain resolver at all"},
      {"empty keyword",
       [](Value& d) { d["route"]["rules"][2]["domain_keyword"] = Value::array({""}); },
       "route.rules[2].domain_keyword: holds an empty keyword"},
      {"controller port 0",
       [](Value& d) { d["experimental"]["clash_api"]["external_controller"] = "127.0.0.1:0"; },
       "'0' is not a port"},
      {"TUIC uuid with one brace",
       [](Value& d) { d["outbounds"][4]["uuid"] = "{5e6f7a8b-9c0d-4e1f-a2b3-c4d5e6f7a8b9"; },
       "outbounds[4].uuid: is not a UUID"},
  };
}

// The counterpart of the fault list: changes close to a fault that must yield no problem, guarding
// against a check that is too strict. An empty server passes on s1, whose TLS has a server_name,
// and on s3, which has no TLS, while the same change on s2 is a fault.
std::vector<SchemaChange> schema_accepted_changes() {
  return {
      {"empty server with a server name", [](Value& d) { d["outbounds"][1]["server"] = ""; }},
      {"empty server without TLS", [](Value& d) { d["outbounds"][3]["server"] = ""; }},
      {"server port 0", [](Value& d) { d["outbounds"][3]["server_port"] = 0; }},
      {"log level warning", [](Value& d) { d["log"]["level"] = "warning"; }},
      {"zoned address", [](Value& d) { d["route"]["rules"][2]["ip_cidr"][0] = "fe80::1%eth0"; }},
      {"braced TUIC uuid",
       [](Value& d) { d["outbounds"][4]["uuid"] = "{5e6f7a8b-9c0d-4e1f-a2b3-c4d5e6f7a8b9}"; }},
      {"TUIC uuid as a URN",
       [](Value& d) {
         // A UUID passes plain, in a pair of braces, or with this prefix. An opening brace without
         // its closing one is among the faults.
         d["outbounds"][4]["uuid"] = "urn:uuid:5e6f7a8b-9c0d-4e1f-a2b3-c4d5e6f7a8b9";
       }},
      {"TUIC alpn", [](Value& d) { d["outbounds"][4]["tls"]["alpn"] = Value::array({"h3"}); }},
      {"QUIC transport over TLS",
       [](Value& d) {
         // TLS stays enabled, as QUIC requires, but uTLS is removed because it imitates browser
         // handshakes of TLS over TCP and does not apply to QUIC.
         d["outbounds"][5]["transport"] = {{"type", "quic"}};
         d["outbounds"][5]["tls"].erase("utls");
       }},
      {"bracketed DNS server",
       [](Value& d) { d["dns"]["servers"][1]["server"] = "[2001:db8::1]"; }},
      {"DNS server with a zone",
       [](Value& d) { d["dns"]["servers"][1]["server"] = "fe80::1%eth0"; }},
  };
}

// Returns names in the order of the fault list. A case for which the check found nothing would be
// listed too, since earliest_stage gives Use for an empty list.
std::vector<std::string> faults_the_engine_starts_with() {
  std::vector<std::string> names;
  for (const SchemaFault& fault : schema_fault_cases()) {
    // A new document for each fault, because changes edit in place: with a shared one, a uuid
    // erased by one case would still be missing in all later ones.
    Value document = schema_valid_document();
    fault.change(document);
    // The earliest stage decides, so a case that yields one Use problem and one Check problem is
    // left out: the engine would already stop on the latter.
    if (earliest_stage(check_singbox_config_staged(document)) == EngineStage::Use) {
      names.push_back(fault.name);
    }
  }
  return names;
}

}  // namespace testing_support
