// Detecting and parsing a subscription, as a refresh does, of 1,000 and
// 10,000 servers: a Base64 link list of mixed schemes, a sing-box outbound
// list and a SIP008 document.
//
//   subscription_bench [--dump_documents=DIR] [benchmark flags]
//
// --dump_documents writes the six documents (base64-N.txt, singbox-N.json,
// sip008-N.json) to DIR first, so that the reference scripts in tools/bench
// can time the same input.

#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "subscription/parser.h"
#include "subscription/sample_documents.h"

namespace {

using namespace subscription::sample_documents;

void run(benchmark::State& state, const std::string& document, int expected) {
  std::size_t servers = 0;
  for (auto _ : state) {
    auto result = subscription::parser::detect_and_parse(document);
    if (!result) {
      state.SkipWithError(result.error().message.c_str());
      return;
    }
    servers = result->parsed.servers.size() + result->parsed.dropped;
    benchmark::DoNotOptimize(result);
  }
  if (servers != static_cast<std::size_t>(expected)) {
    state.SkipWithError("wrong server count");
    return;
  }
  state.counters["servers"] = static_cast<double>(servers);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document.size()));
}

void BM_Base64Subscription(benchmark::State& state) {
  const int servers = static_cast<int>(state.range(0));
  run(state, base64_document(servers), servers);
}

void BM_SingboxSubscription(benchmark::State& state) {
  const int servers = static_cast<int>(state.range(0));
  run(state, singbox_document(servers), servers);
}

void BM_Sip008Subscription(benchmark::State& state) {
  const int servers = static_cast<int>(state.range(0));
  run(state, sip008_document(servers), servers);
}

#define DOCUMENT_SIZES(bench) BENCHMARK(bench)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)
DOCUMENT_SIZES(BM_Base64Subscription);
DOCUMENT_SIZES(BM_SingboxSubscription);
DOCUMENT_SIZES(BM_Sip008Subscription);

void dump(const std::string& dir) {
  for (int servers : {1000, 10000}) {
    const std::string size = n(servers);
    std::ofstream(dir + "/base64-" + size + ".txt", std::ios::binary) << base64_document(servers);
    std::ofstream(dir + "/singbox-" + size + ".json", std::ios::binary)
        << singbox_document(servers);
    std::ofstream(dir + "/sip008-" + size + ".json", std::ios::binary) << sip008_document(servers);
  }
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
