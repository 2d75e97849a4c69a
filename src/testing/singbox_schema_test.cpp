// The structural check itself: a small valid document passes, and each kind
// of fault it exists to catch is reported.

#include "testing/singbox_schema.h"

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace testing_support {
namespace {

using base::json::Value;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

Value valid_document() {
  return base::json::parse(R"({
    "log": {"level": "warn", "timestamp": true},
    "outbounds": [
      {"type": "selector", "tag": "proxy-out", "outbounds": ["s1", "s2"], "default": "s2"},
      {"type": "vless", "tag": "s1", "server": "192.0.2.1", "server_port": 443, "uuid": "u",
       "tls": {"enabled": true, "server_name": "a.example",
               "utls": {"enabled": true, "fingerprint": "chrome"},
               "reality": {"enabled": true, "public_key": "pk", "short_id": "01"}},
       "transport": {"type": "grpc", "service_name": "svc"}},
      {"type": "hysteria2", "tag": "s2", "server": "192.0.2.2", "server_port": 443,
       "tls": {"enabled": true}},
      {"type": "direct", "tag": "direct"},
      {"type": "block", "tag": "block"}
    ],
    "inbounds": [
      {"type": "socks", "tag": "socks-in", "listen": "127.0.0.1", "listen_port": 1080},
      {"type": "http", "tag": "http-in", "listen": "127.0.0.1", "listen_port": 1081}
    ],
    "route": {"rules": [{"action": "sniff"}, {"protocol": "dns", "action": "hijack-dns"},
                        {"ip_cidr": ["10.0.0.0/8"], "outbound": "direct"}],
              "final": "proxy-out", "default_domain_resolver": "dns_resolver"},
    "dns": {"servers": [{"tag": "dns_resolver", "type": "udp", "server": "1.1.1.1", "server_port": 53},
                        {"tag": "dns_remote", "type": "https", "server": "8.8.8.8", "detour": "proxy-out"}],
            "final": "dns_resolver"},
    "experimental": {"clash_api": {"external_controller": "127.0.0.1:9090", "secret": "s"}}
  })")
      .value();
}

TEST(SingboxSchemaTest, AcceptsAValidDocument) {
  EXPECT_THAT(check_singbox_config(valid_document()), IsEmpty());
}

TEST(SingboxSchemaTest, ReportsEachKindOfFault) {
  struct Row {
    const char* name;
    std::function<void(Value&)> change;
    const char* problem_part;
  };
  const Row rows[] = {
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
      {"log level", [](Value& d) { d["log"]["level"] = "warning"; }, "'warning' is not accepted"},
      {"unknown top-level key", [](Value& d) { d["routing"] = Value::object(); },
       "document.routing: unknown field"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Value document = valid_document();
    row.change(document);
    EXPECT_THAT(check_singbox_config(document), Contains(HasSubstr(row.problem_part)));
  }
}

}  // namespace
}  // namespace testing_support
