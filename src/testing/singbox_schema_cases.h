#pragma once

// Cases of the structural check (testing/singbox_schema.h) that the real
// engine's own check also reads: a small valid document, and changes to it that
// each make one fault. For tests only.

#include <functional>
#include <string>
#include <vector>

#include "base/json.h"

namespace testing_support {

// A document with every kind of part the generator writes; it passes.
base::json::Value schema_valid_document();

struct SchemaFault {
  const char* name;
  std::function<void(base::json::Value&)> change;
  // Part of the problem the structural check reports.
  const char* problem_part;
};

// Each fault the structural check exists to catch.
std::vector<SchemaFault> schema_fault_cases();

struct SchemaChange {
  const char* name;
  std::function<void(base::json::Value&)> change;
};

// Changes to the valid document that look like faults but that the engine
// loads and starts with (an empty server, port 0): the check passes them too.
std::vector<SchemaChange> schema_accepted_changes();

// The names of the faults above that the engine starts with all the same
// (their stage is EngineStage::Use): each breaks only what uses the part (a
// connection through a server without its id, a rule's match, a lookup),
// which the structural check still reports.
std::vector<std::string> faults_the_engine_starts_with();

}  // namespace testing_support
