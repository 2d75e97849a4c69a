// The engine document for a large server list: 1,000 servers of mixed
// protocols in rules mode with 50 rules, built and then written as the
// connection flows write it.

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/json.h"
#include "core/engine/config_gen.h"

namespace {

using core::config_gen::generate_selector_config;
using routing::ConditionType;
using routing::RoutingMode;
using routing::RoutingRule;
using routing::RuleAction;
using server::Server;

// Every field follows from the index, so each run measures the same input. The protocol turns with
// i % 6: in 1,000 servers the first four kinds get 167 each and the last two 166.
std::vector<Server> make_servers(int count) {
  std::vector<Server> servers;
  servers.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    Server s;
    // The number has twelve digits, so the id keeps the shape of a UUID: i = 500 ends in
    // 100000000500. The literal does not fit a 32-bit int, so the sum is done in a wider type.
    s.id = "00000000-0000-4000-8000-" + std::to_string(100000000000 + i);
    s.name = "Server " + std::to_string(i);
    s.address = "198.51." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
    // A count of 1,000 uses ports 10000 to 10999. The cast would wrap from i = 55536 on.
    s.port = static_cast<std::uint16_t>(10000 + i);
    s.status = "available";
    switch (i % 6) {
      case 0:
        s.protocol = "ss";
        s.method = "2022-blake3-aes-128-gcm";
        // This method takes the Base64 of a 16-byte key, which is 24 characters with two '=' at
        // the end.
        s.password = "c3VbbNGpi6edpdBjJLPcHO==";
        break;
      case 1:
        s.protocol = "vmess";
        s.uuid = "2b9d6c5e-2f0e-4a8b-9f51-0c3e3b7a1d01";
        s.alter_id = 0;
        s.tls = true;
        s.transport_type = "ws";
        s.ws_path = "/ray";
        s.ws_host = "cdn.example.com";
        break;
      case 2:
        s.protocol = "vless";
        s.uuid = "7f3e9a10-5c2b-4d6e-8a1f-2b3c4d5e6f70";
        s.flow = "xtls-rprx-vision";
        s.tls = true;
        s.sni = "www.example.com";
        s.reality_public_key = "q1W8rZb3yN0cVt5KxE7hJm2LpA9sDfG4uIoP6eRwT3k";
        s.reality_short_id = "6ba85179e30d4fc2";
        break;
      case 3:
        s.protocol = "trojan";
        s.password = "trojan-password";
        s.transport_type = "grpc";
        s.grpc_service_name = "tunnel";
        break;
      case 4:
        s.protocol = "tuic";
        s.uuid = "5e6f7a8b-9c0d-4e1f-a2b3-c4d5e6f7a8b9";
        s.password = "tuic-password";
        s.congestion_control = "bbr";
        break;
      default:
        s.protocol = "hysteria2";
        s.password = "hy2-password";
        s.obfs_type = "salamander";
        s.obfs_password = "obfs-password";
        break;
    }
    servers.push_back(std::move(s));
  }
  return servers;
}

// Rules 9, 19, 29, 39 and 49 of 50 are disabled, and the actions take turns. The casts rely on the
// enums having values 0 to 2 for actions and 0 to 3 for conditions.
std::vector<RoutingRule> make_rules(int count) {
  std::vector<RoutingRule> rules;
  for (int i = 0; i < count; ++i) {
    RoutingRule rule{.id = "rule-" + std::to_string(i),
                     .name = "Rule " + std::to_string(i),
                     .enabled = i % 10 != 9,
                     .action = static_cast<RuleAction>(i % 3),
                     .conditions = {}};
    for (int k = 0; k < 6; ++k) {
      rule.conditions.push_back({static_cast<ConditionType>(k % 4),
                                 k % 4 == 3 ? "10." + std::to_string(k) + ".0.0/16"
                                            : "site" + std::to_string(i * 10 + k) + ".example"});
    }
    rules.push_back(std::move(rule));
  }
  return rules;
}

// Servers and rules are made before the loop, so only the generator is timed. The chosen server,
// number 500, is a VLESS one with REALITY, as 500 % 6 is 2.
void BM_SelectorDocument1000Servers50Rules(benchmark::State& state) {
  const auto servers = make_servers(1000);
  const core::config_gen::DocumentOptions options = {.mode = RoutingMode::Rules,
                                                     .rules = make_rules(50),
                                                     .dns_remote = "1.1.1.1",
                                                     .dns_direct = "77.88.8.8"};
  for (auto _ : state) {
    auto document = generate_selector_config(servers, servers[500].id, options);
    benchmark::DoNotOptimize(document);
  }
}
BENCHMARK(BM_SelectorDocument1000Servers50Rules)->Unit(benchmark::kMillisecond);

// Takes the same input as the benchmark above, so the difference between the two figures is the
// cost of writing the text.
void BM_SelectorDocumentAndPrettyText1000Servers50Rules(benchmark::State& state) {
  const auto servers = make_servers(1000);
  const core::config_gen::DocumentOptions options = {.mode = RoutingMode::Rules,
                                                     .rules = make_rules(50),
                                                     .dns_remote = "1.1.1.1",
                                                     .dns_direct = "77.88.8.8"};
  for (auto _ : state) {
    auto document = generate_selector_config(servers, servers[500].id, options);
    std::string text = base::json::to_pretty(*document);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_SelectorDocumentAndPrettyText1000Servers50Rules)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
