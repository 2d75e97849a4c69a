// The structural check itself: a small valid document passes, and each kind
// of fault it exists to catch is reported.

#include "testing/singbox_schema.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/engine/config_gen_matrix.h"
#include "testing/singbox_schema_cases.h"

namespace testing_support {
namespace {

using base::json::Value;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

TEST(SingboxSchemaTest, AcceptsAValidDocument) {
  EXPECT_THAT(check_singbox_config(schema_valid_document()), IsEmpty());
}

TEST(SingboxSchemaTest, ReportsEachKindOfFault) {
  for (const SchemaFault& row : schema_fault_cases()) {
    SCOPED_TRACE(row.name);
    Value document = schema_valid_document();
    row.change(document);
    EXPECT_THAT(check_singbox_config(document), Contains(HasSubstr(row.problem_part)));
  }
}

TEST(SingboxSchemaTest, PassesWhatTheEngineLoads) {
  for (const SchemaChange& row : schema_accepted_changes()) {
    Value document = schema_valid_document();
    row.change(document);
    EXPECT_THAT(check_singbox_config(document), IsEmpty()) << row.name;
  }
}

// The same reading of route rules' address ranges as the engine's.
TEST(SingboxSchemaTest, ReadsIpRangesAsTheEngineDoes) {
  for (const core::config_gen::matrix::IpCidrCase& row :
       core::config_gen::matrix::ip_cidr_cases()) {
    Value document = schema_valid_document();
    document["route"]["rules"][2]["ip_cidr"] = Value::array({row.value});
    EXPECT_EQ(check_singbox_config(document).empty(), row.accepted) << "'" << row.value << "'";
  }
}

}  // namespace
}  // namespace testing_support
