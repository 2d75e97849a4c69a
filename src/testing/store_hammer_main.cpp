// store_hammer [rounds]: the outside-edit hammer (testing/store_hammer.h),
// 1,000 rounds per store unless told otherwise, its figures printed as a
// table (the stores' log lines are switched off). Exits 1 when an addition or
// a hand edit was lost.

#include <charconv>
#include <cstdio>
#include <string_view>

#include "base/log.h"
#include "testing/store_hammer.h"

int main(int argc, char** argv) {
  std::size_t rounds = 1000;
  if (argc > 1) {
    const std::string_view text = argv[1];
    const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), rounds);
    if (failure != std::errc() || end != text.data() + text.size() || rounds == 0) {
      std::fprintf(stderr, "usage: store_hammer [rounds]\n");
      return 2;
    }
  }
  // The stores' own lines (every copy kept aside is a warning) would bury
  // the table.
  (void)base::log::set_filter("off");
  const auto figures = testing_support::hammer::run(rounds);
  std::fputs(testing_support::hammer::table(figures).c_str(), stdout);
  for (const auto& store : figures) {
    if (store.additions_lost != 0 || store.edits_lost != 0) return 1;
  }
  return 0;
}
