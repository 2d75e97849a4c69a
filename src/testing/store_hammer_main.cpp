// store_hammer [--hooked | --free] [rounds]: the outside-edit hammers
// (testing/store_hammer.h), 1,000 rounds per store unless told otherwise:
// the editor met through the write hook, then the editor running free (or
// only the one named), each one's figures printed as a table (the stores'
// log lines are switched off). Exits 1 when a change, a record or a hand
// edit was lost, or a file was left unparsable.

#include <charconv>
#include <cstdio>
#include <string_view>

#include "base/log.h"
#include "testing/store_hammer.h"

int main(int argc, char** argv) {
  std::size_t rounds = 1000;
  bool hooked = true;
  bool free = true;
  for (int i = 1; i < argc; ++i) {
    const std::string_view text = argv[i];
    if (text == "--hooked") {
      free = false;
    } else if (text == "--free") {
      hooked = false;
    } else {
      const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), rounds);
      if (failure != std::errc() || end != text.data() + text.size() || rounds == 0) {
        std::fprintf(stderr, "usage: store_hammer [--hooked | --free] [rounds]\n");
        return 2;
      }
    }
  }
  // The stores' own lines (every copy kept aside is a warning) would bury
  // the tables.
  (void)base::log::set_filter("off");
  int status = 0;
  if (hooked) {
    const auto figures = testing_support::hammer::run(rounds);
    std::fputs("The editor met through the write hook:\n", stdout);
    std::fputs(testing_support::hammer::table(figures).c_str(), stdout);
    std::fflush(stdout);
    for (const auto& store : figures) {
      if (store.additions_lost != 0 || store.edits_lost != 0) status = 1;
    }
  }
  if (free) {
    const auto figures = testing_support::hammer::run_free(rounds);
    std::fputs(hooked ? "\nThe editor running free:\n" : "The editor running free:\n", stdout);
    std::fputs(testing_support::hammer::free_table(figures).c_str(), stdout);
    for (const auto& store : figures) {
      if (store.changes_lost != 0 || store.records_lost != 0 || store.left_damaged != 0) {
        status = 1;
      }
    }
  }
  return status;
}
