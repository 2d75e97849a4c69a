/*
 * Formats UTC time points as text, an RFC 3339 timestamp or a compact stamp without colons, both
 * from the calendar fields that split() computes.
 */
#include "runtime/time.h"

#include <fmt/format.h>

namespace base {
namespace {

struct Civil {
  int year;
  unsigned month, day, hour, minute, second;
  long long nanos;
};

Civil split(platform::UtcTime time) {
  using namespace std::chrono;
  // floor, unlike a truncating cast, keeps the time of day non-negative before 1970: one second
  // before the epoch is 1969-12-31 with 86399 seconds, 23:59:59.
  const auto days = floor<std::chrono::days>(time);
  const year_month_day date{days};
  const auto in_day = time - days;
  const auto secs = duration_cast<seconds>(in_day);
  return Civil{static_cast<int>(date.year()),
               static_cast<unsigned>(date.month()),
               static_cast<unsigned>(date.day()),
               static_cast<unsigned>(secs.count() / 3600),
               static_cast<unsigned>(secs.count() / 60 % 60),
               static_cast<unsigned>(secs.count() % 60),
               (in_day - secs).count()};
}

}  // namespace

std::string format_rfc3339_utc(platform::UtcTime time) {
  const Civil c = split(time);
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day,
                                 c.hour, c.minute, c.second);
  // The fraction takes the fewest of 0, 3, 6 or 9 digits that lose nothing: 250'000'000 gives
  // .250, 1'500'000 gives .001500.
  if (c.nanos != 0) {
    if (c.nanos % 1'000'000 == 0) {
      text += fmt::format(".{:03}", c.nanos / 1'000'000);
    } else if (c.nanos % 1'000 == 0) {
      text += fmt::format(".{:06}", c.nanos / 1'000);
    } else {
      text += fmt::format(".{:09}", c.nanos);
    }
  }
  text += "+00:00";
  return text;
}

std::string now_rfc3339() { return format_rfc3339_utc(platform::utc_now()); }

// Whole seconds only: two times within the same second give the same stamp.
std::string file_stamp_utc(platform::UtcTime time) {
  const Civil c = split(time);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", c.year, c.month, c.day, c.hour, c.minute,
                     c.second);
}

}  // namespace base
