// The server address forms through the real engine: each form the generator
// keeps is dialled by the engine (a GET carried through a Shadowsocks server
// at that address), and each form it leaves out fails in the engine when
// written as the record holds it, except the unspecified addresses, which it
// dials as this machine (the far end answers there). The engine resolves
// names through a name server of the test's own that answers every name of
// the table, kept or not, with 127.0.0.1, so that only the engine's own
// reading of a form can refuse it; zoned forms name the loopback device,
// which holds fe80::1 here. Everything runs in the test's own network
// namespace.

#include "testing/address_forms.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/engine/config_gen.h"
#include "engine_fixture.h"
#include "server/manager.h"
#include "testing/dns_server.h"
#include "testing/reserved_ports.h"

namespace real_engine {
namespace {

using base::json::Value;

// The name the engine asks the name server for: lower case, without a final
// dot.
std::string asked_name(std::string name) {
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (name.ends_with('.')) name.pop_back();
  return name;
}

class RealEngineAddressFormsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (far_ || !skip_reason_.empty()) return;
    // The far end on every local address, fe80::1 on the loopback device among them.
    far_ = FarEnd::start(skip_reason_, Placement{.listen = "::"});
    if (!far_) return;
    auto added = run_command({IP_COMMAND, "-6", "addr", "add", "fe80::1/64", "dev", "lo", "nodad"});
    if (!added) {
      skip_reason_ = "fe80::1 cannot be added to the loopback device: " + added.error().message;
      far_.reset();
    }
  }
  static void TearDownTestSuite() { far_.reset(); }
  void SetUp() override {
    if (!far_) GTEST_SKIP() << skip_reason_;
  }

  static inline std::unique_ptr<FarEnd> far_;
  static inline std::string skip_reason_;
};

TEST_F(RealEngineAddressFormsTest, EngineDialsEachKeptFormAndFailsOnEachLeftOut) {
  const std::vector<testing_support::AddressForm> forms = testing_support::address_forms();
  auto linked =
      server::manager::parse_link(share_link(far_->keys(), 0, "127.0.0.1", far_->port(0)));
  ASSERT_TRUE(linked) << linked.error().message;

  testing_support::DnsServer names;
  const testing_support::DnsAnswer loopback{.v4 = {"127.0.0.1"}};
  const std::vector<std::uint16_t> ports = testing_support::free_loopback_ports(forms.size());
  Value inbounds = Value::array();
  Value outbounds = Value::array();
  Value rules = Value::array();
  for (std::size_t i = 0; i < forms.size(); ++i) {
    const testing_support::AddressForm& form = forms[i];
    SCOPED_TRACE(form.address);
    server::Server at = linked->clone();
    at.address = form.dialed != nullptr ? form.address : "127.0.0.1";
    auto outbound = core::config_gen::build_outbound(at);
    ASSERT_TRUE(outbound) << outbound.error().message;
    if (form.dialed != nullptr) {
      ASSERT_EQ((*outbound)["server"], form.dialed);
      names.set(asked_name(form.dialed), loopback);
    } else if (form.reaches_this_machine != nullptr) {
      (*outbound)["server"] = form.reaches_this_machine;
    } else {
      (*outbound)["server"] = form.address;
      names.set(asked_name(form.address), loopback);
    }
    const std::string tag = fmt::format("form-{}", i);
    (*outbound)["tag"] = tag;
    outbounds.push_back(std::move(*outbound));
    inbounds.push_back(
        {{"type", "socks"}, {"tag", tag}, {"listen", "127.0.0.1"}, {"listen_port", ports[i]}});
    rules.push_back({{"inbound", Value::array({tag})}, {"outbound", tag}});
  }
  outbounds.push_back({{"type", "direct"}, {"tag", "direct"}});
  const Value document = {
      {"log", {{"level", "info"}}},
      {"dns",
       {{"servers", Value::array({{{"tag", "names"},
                                   {"type", "udp"},
                                   {"server", "127.0.0.1"},
                                   {"server_port", names.port()}}})},
        {"final", "names"}}},
      {"inbounds", std::move(inbounds)},
      {"outbounds", std::move(outbounds)},
      {"route",
       {{"rules", std::move(rules)}, {"final", "direct"}, {"default_domain_resolver", "names"}}}};
  testing_support::TempDir dir;
  auto engine = run_engine(dir.path(), "forms.json", base::json::to_pretty(document));
  ASSERT_TRUE(engine->started());

  for (std::size_t i = 0; i < forms.size(); ++i) {
    const testing_support::AddressForm& form = forms[i];
    SCOPED_TRACE(form.address);
    auto body =
        fetch_through(fmt::format("socks5h://127.0.0.1:{}", ports[i]), far_->target_url("/hello"));
    if (form.dialed != nullptr) {
      EXPECT_EQ(body ? *body : "failed: " + body.error().message, HELLO) << form.dialed;
    } else if (form.reaches_this_machine != nullptr) {
      // What the refusal keeps from happening: the engine dials this machine.
      EXPECT_EQ(body ? *body : "failed: " + body.error().message, HELLO)
          << form.reaches_this_machine;
    } else {
      EXPECT_FALSE(body) << "the engine dialled a form left out (" << form.message << ")";
    }
  }
}

}  // namespace
}  // namespace real_engine
