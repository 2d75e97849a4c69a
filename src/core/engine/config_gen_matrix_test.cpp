// Documents over a wide matrix of inputs, each one checked by the structural
// validator: every protocol with each transport and security, IPv4, IPv6 and
// host-name addresses, odd names and ids, every rule kind (mixed case, empty
// values, bare addresses, IPv6 ranges) and the presets' rules, the three
// routing modes, TUN on and off, and several DNS settings
// (core/engine/config_gen_matrix.h). A server is left out only for a reason the
// engine has; every other one reaches the selector.

#include "core/engine/config_gen_matrix.h"

#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "core/engine/config_gen.h"
#include "testing/singbox_schema.h"

namespace core::config_gen {
namespace {

using matrix::Matrix;
using routing::RoutingMode;
using routing::RoutingRule;
using server::Server;
using ::testing::IsEmpty;

TEST(ConfigGenMatrixTest, EveryDocumentPassesTheValidator) {
  const Matrix matrix = matrix::build_matrix();
  const std::vector<RoutingRule> rules = matrix::matrix_rules();
  std::string selected;
  for (const Server& server : matrix.servers) {
    if (!matrix.refused.contains(server.id)) selected = server.id;
  }
  for (const matrix::DocumentCase& document_case : matrix::document_cases()) {
    SCOPED_TRACE(::testing::Message()
                 << "mode " << static_cast<int>(document_case.mode) << ", tun " << document_case.tun
                 << ", dns " << document_case.dns_remote << " / " << document_case.dns_direct);
    base::log::CaptureSink sink;
    auto document = generate_selector_config(matrix.servers, selected,
                                             matrix::options_for(document_case, rules));
    ASSERT_TRUE(document) << document.error().message;
    EXPECT_THAT(testing_support::check_singbox_config(*document), IsEmpty());

    std::set<std::string> listed;
    for (const Value& tag : (*document)["outbounds"][0]["outbounds"]) {
      listed.insert(tag.get<std::string>());
    }
    for (const Server& server : matrix.servers) {
      EXPECT_NE(listed.contains(server.id), matrix.refused.contains(server.id))
          << server.id << " " << server.protocol;
    }
  }
}

// Each server alone as the chosen one: a document, or the engine's reason.
TEST(ConfigGenMatrixTest, EachServerChosenAlone) {
  const Matrix matrix = matrix::build_matrix();
  for (const Server& server : matrix.servers) {
    SCOPED_TRACE(server.id + " " + server.protocol + " " + server.address);
    base::log::CaptureSink sink;
    auto document = generate_vless_config(server, {.mode = RoutingMode::Rules, .tun_mode = true});
    if (auto refused = matrix.refused.find(server.id); refused != matrix.refused.end()) {
      ASSERT_FALSE(document);
      EXPECT_EQ(document.error().message, refused->second);
      continue;
    }
    ASSERT_TRUE(document) << document.error().message;
    EXPECT_THAT(testing_support::check_singbox_config(*document), IsEmpty());
  }
}

}  // namespace
}  // namespace core::config_gen
