// Detecting and parsing a subscription, as a refresh does (with the store's
// address rule), of 1,000 and 10,000 servers: a Base64 link list of mixed
// schemes, a sing-box outbound list and a SIP008 document.
//
//   subscription_bench [--dump_documents=DIR] [benchmark flags]
//   subscription_bench --single_calls [--warmup N] [--iterations N] DOCUMENT...
//
// --dump_documents writes the six documents (base64-N.txt, singbox-N.json,
// sip008-N.json) to DIR first, so that the reference scripts in tools/bench
// can time the same input.
//
// --single_calls times the documents named the way the reference scripts
// (tools/bench/parse_links.py, parse_links.mjs) time them, for a comparison of
// the same statistic: per document one call that counts the servers and
// `warmup` more, untimed, then `iterations` calls each timed alone; it prints
//   DOCUMENT: servers=N mean_ms=... median_ms=... best_ms=...
// of those single calls.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "platform/file.h"
#include "server/address.h"
#include "subscription/parser.h"
#include "subscription/sample_documents.h"

namespace {

using namespace subscription::sample_documents;

// As the import and the refresh read a document.
Result<subscription::parser::DetectedSubscription> read_document(const std::string& document) {
  return subscription::parser::detect_and_parse(document, &server::check_address);
}

// Every server the document gives: kept, dropped and refused.
std::size_t servers_read(const subscription::parser::ParsedSubscription& parsed) {
  return parsed.servers.size() + parsed.dropped + parsed.refused.count;
}

void run(benchmark::State& state, const std::string& document, int expected) {
  std::size_t servers = 0;
  for (auto _ : state) {
    auto result = read_document(document);
    if (!result) {
      state.SkipWithError(result.error().message.c_str());
      return;
    }
    servers = servers_read(result->parsed);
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

// The servers that detect_and_parse reads from `document`, or nothing when it
// fails.
std::optional<std::size_t> parse_once(const std::string& document) {
  auto result = read_document(document);
  if (!result) return std::nullopt;
  const std::size_t servers = servers_read(result->parsed);
  benchmark::DoNotOptimize(result);
  return servers;
}

int time_single_calls(int argc, char** argv) {
  int warmup = 20;
  int iterations = 200;
  std::vector<std::string> documents;
  for (int i = 2; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if ((arg == "--warmup" || arg == "--iterations") && i + 1 < argc) {
      (arg == "--warmup" ? warmup : iterations) = std::atoi(argv[++i]);
    } else {
      documents.emplace_back(arg);
    }
  }
  if (iterations < 1 || warmup < 0) {
    std::fprintf(stderr, "--iterations must be at least 1, --warmup at least 0\n");
    return 2;
  }
  for (const std::string& path : documents) {
    auto document = platform::read_file(path);
    if (!document) {
      std::fprintf(stderr, "%s: %s\n", path.c_str(), document.error().message.c_str());
      return 1;
    }
    const auto servers = parse_once(*document);
    if (!servers) {
      std::fprintf(stderr, "%s: not parsed\n", path.c_str());
      return 1;
    }
    for (int i = 0; i < warmup; ++i) (void)parse_once(*document);
    std::vector<double> times;
    times.reserve(static_cast<std::size_t>(iterations));
    for (int i = 0; i < iterations; ++i) {
      const auto start = std::chrono::steady_clock::now();
      (void)parse_once(*document);
      const std::chrono::duration<double, std::milli> took =
          std::chrono::steady_clock::now() - start;
      times.push_back(took.count());
    }
    const double mean = std::accumulate(times.begin(), times.end(), 0.0) / times.size();
    std::sort(times.begin(), times.end());
    const std::size_t mid = times.size() / 2;
    const double median = times.size() % 2 ? times[mid] : (times[mid - 1] + times[mid]) / 2;
    std::printf("%s: servers=%zu mean_ms=%.3f median_ms=%.3f best_ms=%.3f\n", path.c_str(),
                *servers, mean, median, times.front());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--single_calls") {
    return time_single_calls(argc, argv);
  }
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
