#pragma once

// The outside-edit hammer: round after round, each store of the data folder
// makes one addition through its own operation while an outside writer edits
// the store's file at a point of that write (after its read, between its check
// and its replace, or across the replace; rewritten in place or deleted and
// written again), met through the store's write hook. After each round it
// checks that every addition that replied ok is in the file, and that every
// version the outside writer made is in the file or kept aside. For tests
// and for the program store_hammer (store_hammer_main.cpp), which also runs
// the hammer with an editor running free (run_free).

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

// The hammer with an editor running free: round after round, each store
// makes one change through its own operation (an addition, an update or a
// removal in turn; the settings' stores change a setting, the activity log
// and the statistics add an entry) while an editor on a thread of its own
// saves the store's file as it reads it, its timing its own (no write hook):
// in place, through a temporary renamed over it, by deleting it and writing
// it anew, or partly written for a while, in turn. The editor starts at a
// random moment of the change and stops at a random length in its save.
// After each round the file must hold what the store held with the change
// made when it replied ok, and without it otherwise, every other record as
// it was. An editor that saves what it read before the change was written
// takes the change away by itself: such a round counts as overwritten, and
// the version it wrote over must itself hold the store with the change.
struct FreeFigures {
  std::string store;  // its file's name
  std::size_t rounds = 0;
  std::size_t saved = 0;    // the change replied ok
  std::size_t refused = 0;  // "Not saved: ..."
  std::size_t failed = 0;   // any other error
  // Changes that replied ok and were not in the file after their round
  // (an addition missing, an update not there, a removal undone), or that
  // were refused and were there all the same.
  std::size_t changes_lost = 0;
  // Records missing or changed after a round that its change did not touch.
  std::size_t records_lost = 0;
  // Rounds after which the file did not read as a store.
  std::size_t left_damaged = 0;
  // Rounds in which the editor wrote over a version the store had written.
  std::size_t overwritten = 0;
  // Copies kept aside ("<name>.outside-..."), as the activity log told
  // them; how many were in the folder at most after a round, and at the end.
  std::size_t copies_kept = 0;
  std::size_t copies_at_most = 0;
  std::size_t copies_left = 0;
  std::vector<std::string> errors;  // the first few errors and losses, as found
};

std::vector<FreeFigures> run_free(std::size_t rounds);

std::string free_table(const std::vector<FreeFigures>& figures);

}  // namespace testing_support::hammer
