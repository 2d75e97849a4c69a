/*
 * Reads the rows of the JSON file's `texts` array as pairs of strings, and gives no rows when the
 * file does not parse or has no such key.
 */
#include "testing/control_escapes.h"

#include "base/json.h"
#include "testing/files.h"

namespace testing_support {

std::vector<ControlEscape> control_escapes() {
  std::vector<ControlEscape> rows;
  Result<base::json::Value> table = base::json::parse(read_file(TESSAL_CONTROL_ESCAPES_DATA));
  if (!table || !table->is_object() || !table->contains("texts")) return rows;
  for (const base::json::Value& row : (*table)["texts"]) {
    rows.push_back({row.at(0).get<std::string>(), row.at(1).get<std::string>()});
  }
  return rows;
}

}  // namespace testing_support
