// Detecting and parsing a subscription of 1,000 servers, as a refresh does:
// a Base64 link list of mixed schemes, and a sing-box outbound list.
//
//   subscription_bench [--dump_documents=DIR] [benchmark flags]
//
// --dump_documents writes the two documents (base64-1000.txt,
// singbox-1000.json) to DIR first, so that tools/bench/parse_links.py can time
// the same input.

#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "base/base64.h"
#include "subscription/parser.h"

namespace {

using subscription::parser::detect_format;
using subscription::parser::parse_subscription;

constexpr int SERVERS = 1000;

std::string n(int i) { return std::to_string(i); }

// The six schemes in turn, with the options real feeds carry.
std::string link_at(int i) {
  const std::string host = "node" + n(i) + ".example.net";
  const std::string port = n(10000 + i);
  const std::string id = "b831381d-6324-4d53-ad4f-8cda48b3" + n(1000 + i % 9000);
  switch (i % 6) {
    case 0:
      return "vless://" + id + "@" + host + ":" + port +
             "?encryption=none&security=reality&sni=www.example.com&fp=chrome"
             "&pbk=SbVKOEMjK0sIlbwg4akyBg5mL5KZwwB-ed4eEE7YnRc&sid=6ba85179e30d4fc2"
             "&type=tcp&flow=xtls-rprx-vision#%F0%9F%87%AF%F0%9F%87%B5%20Tokyo%20" +
             n(i);
    case 1:
      return "vmess://" +
             base::base64::encode(R"({"v":"2","ps":"HK )" + n(i) + R"(","add":")" + host +
                                  R"(","port":")" + port + R"(","id":")" + id +
                                  R"(","aid":"0","scy":"auto","net":"ws","type":"none","host":")" +
                                  host + R"(","path":"/ray","tls":"tls","sni":")" + host + R"("})");
    case 2:
      return "trojan://p4ss-" + n(i) + "@" + host + ":" + port + "?security=tls&sni=" + host +
             "&type=grpc&serviceName=grpc-" + n(i) + "#US%20" + n(i);
    case 3:
      return "ss://" + base::base64::encode("2022-blake3-aes-128-gcm:c2VjcmV0LSIk" + n(i)) + "@" +
             host + ":" + port + "#SG%20" + n(i);
    case 4:
      return "hysteria2://hy-" + n(i) + "@" + host + ":" + port + "/?sni=" + host +
             "&obfs=salamander&obfs-password=ob" + n(i) + "&insecure=0#DE%20" + n(i);
    default:
      return "tuic://" + id + ":tp" + n(i) + "@" + host + ":" + port +
             "?congestion_control=bbr&alpn=h3&sni=" + host + "#NL%20" + n(i);
  }
}

// Wrapped at 76 columns with CRLF, as most panels serve it.
std::string base64_document() {
  std::string links;
  for (int i = 0; i < SERVERS; ++i) links += link_at(i) + "\n";
  std::string encoded = base::base64::encode(links);
  std::string wrapped;
  for (std::size_t at = 0; at < encoded.size(); at += 76)
    wrapped += encoded.substr(at, 76) + "\r\n";
  return wrapped;
}

std::string singbox_document() {
  std::string text = "{\n  \"outbounds\": [\n";
  for (int i = 0; i < SERVERS; ++i) {
    const std::string host = "node" + n(i) + ".example.net";
    const std::string common = R"("tag": "node-)" + n(i) + R"(", "server": ")" + host +
                               R"(", "server_port": )" + n(10000 + i) + ", ";
    std::string outbound;
    switch (i % 4) {
      case 0:
        outbound =
            R"({"type": "vless", )" + common +
            R"("uuid": "b831381d-6324-4d53-ad4f-8cda48b30811", "flow": "xtls-rprx-vision", )"
            R"("tls": {"enabled": true, "server_name": "www.example.com", "utls": )"
            R"({"enabled": true, "fingerprint": "chrome"}, "reality": {"enabled": true, )"
            R"("public_key": "SbVKOEMjK0sIlbwg4akyBg5mL5KZwwB-ed4eEE7YnRc", "short_id": "6ba8"}}})";
        break;
      case 1:
        outbound = R"({"type": "vmess", )" + common +
                   R"("uuid": "b831381d-6324-4d53-ad4f-8cda48b30811", "alter_id": 0, )"
                   R"("security": "auto", "transport": {"type": "ws", "path": "/ray", )"
                   R"("headers": {"Host": ")" +
                   host + R"("}}})";
        break;
      case 2:
        outbound = R"({"type": "trojan", )" + common +
                   R"("password": "p4ss", )"
                   R"("tls": {"enabled": true, "server_name": ")" +
                   host + R"("}})";
        break;
      default:
        outbound = R"({"type": "hysteria2", )" + common +
                   R"("password": "hy", )"
                   R"("obfs": {"type": "salamander", "password": "ob"}, )"
                   R"("tls": {"enabled": true, "server_name": ")" +
                   host + R"("}})";
    }
    text += "    " + outbound + ",\n";
  }
  // Real documents end with the plain outbounds, which the parser skips.
  return text + "    {\"type\": \"direct\", \"tag\": \"direct\"},\n" +
         "    {\"type\": \"block\", \"tag\": \"block\"}\n  ]\n}\n";
}

void run(benchmark::State& state, const std::string& document) {
  std::size_t servers = 0;
  for (auto _ : state) {
    auto format = detect_format(document);
    auto result = parse_subscription(document, format);
    if (!result) {
      state.SkipWithError(result.error().message.c_str());
      return;
    }
    servers = result->servers.size();
    benchmark::DoNotOptimize(result);
  }
  if (servers != SERVERS) state.SkipWithError("wrong server count");
  state.counters["servers"] = static_cast<double>(servers);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document.size()));
}

void BM_Base64Subscription1000(benchmark::State& state) {
  static const std::string document = base64_document();
  run(state, document);
}
BENCHMARK(BM_Base64Subscription1000)->Unit(benchmark::kMillisecond);

void BM_SingboxSubscription1000(benchmark::State& state) {
  static const std::string document = singbox_document();
  run(state, document);
}
BENCHMARK(BM_SingboxSubscription1000)->Unit(benchmark::kMillisecond);

bool dump(const std::string& dir) {
  std::ofstream(dir + "/base64-1000.txt", std::ios::binary) << base64_document();
  std::ofstream(dir + "/singbox-1000.json", std::ios::binary) << singbox_document();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  constexpr std::string_view FLAG = "--dump_documents=";
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with(FLAG)) {
      dump(std::string(arg.substr(FLAG.size())));
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
