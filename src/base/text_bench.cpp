// Throughput of the text helpers on the download path: a 10 MiB body turned
// into text with UTF-8 replacement, and URL parsing of share links.

#include <string>

#include <benchmark/benchmark.h>

#include "base/url.h"
#include "base/utf8.h"

namespace {

// The loop stops at the first whole line that reaches 10 MiB, so the text runs over by less than
// one line. Reserving one line more keeps the appends from reallocating.
std::string ten_mib_text(bool with_fault) {
  std::string line =
      "vless://3f1c8a2e-uuid@example.com:443?security=tls#\xe4\xb8\xad\xe6\x96\x87\n";
  std::string text;
  text.reserve(10 * 1024 * 1024 + line.size());
  while (text.size() < 10 * 1024 * 1024) text += line;
  // 0xFF occurs in no well-formed UTF-8, so this single byte spoils the text wherever the middle
  // falls, even inside a three-byte character.
  if (with_fault) text[text.size() / 2] = '\xff';
  return text;
}

void BM_ToLossyValid(benchmark::State& state) {
  const std::string text = ten_mib_text(false);
  for (auto _ : state) benchmark::DoNotOptimize(base::utf8::to_lossy(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ToLossyValid)->Unit(benchmark::kMillisecond);

void BM_ToLossyOneFault(benchmark::State& state) {
  const std::string text = ten_mib_text(true);
  for (auto _ : state) benchmark::DoNotOptimize(base::utf8::to_lossy(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ToLossyOneFault)->Unit(benchmark::kMillisecond);

void BM_ParseShareLink(benchmark::State& state) {
  const std::string link =
      "vless://"
      "3f1c8a2e-8b44-4c1e-9d5a-0e6f7a8b9c0d@example.com:443?encryption=none&security=reality"
      "&sni=www.example.org&fp=chrome&pbk=AbCdEf123&sid=6ba85179&type=tcp#Reality%20Node";
  // This link would also pass base::url::parse_plain; calling parse times the full state machine
  // instead.
  for (auto _ : state) benchmark::DoNotOptimize(base::url::parse(link));
}
BENCHMARK(BM_ParseShareLink);

}  // namespace

BENCHMARK_MAIN();
