#pragma once

// The outside-edit hammer: round after round, each store of the data folder
// makes one addition through its own operation while an outside writer edits
// the store's file at a point of that write (after its read, between its check
// and its replace, or across the replace; rewritten in place or deleted and
// written again), met through the store's write hook. After each round it
// checks that every addition that replied ok is in the file, and that every
// version the outside writer made is in the file or kept aside. For tests
// and for the program store_hammer (store_hammer_main.cpp).

#include <cstddef>
#include <string>
#include <vector>

namespace testing_support::hammer {

struct Figures {
  std::string store;  // its file's name
  std::size_t rounds = 0;
  std::size_t saved = 0;    // the addition replied ok
  std::size_t refused = 0;  // "Not saved: ..."
  std::size_t failed = 0;   // any other error
  // Additions that replied ok and were missing from the file after a round.
  std::size_t additions_lost = 0;
  // The versions the outside writer made (one a round where the write
  // reached its point).
  std::size_t edits = 0;
  // Outside versions found neither in the file (their edit) nor kept aside
  // (their bytes) after a round.
  std::size_t edits_lost = 0;
  // At the end: the outside versions whose edit the file holds, and those
  // kept aside as written (a version can be both: kept, and its edit in the
  // file through the change applied to it again).
  std::size_t edits_in_file = 0;
  std::size_t edits_kept_aside = 0;
  std::vector<std::string> errors;  // the first few errors, as replied
};

// `rounds` rounds against each store (servers, subscriptions, routing rules,
// settings, activity log, statistics, system proxy copy), each in a data
// folder of its own.
std::vector<Figures> run(std::size_t rounds);

// The figures as a table, one line per store.
std::string table(const std::vector<Figures>& figures);

}  // namespace testing_support::hammer
