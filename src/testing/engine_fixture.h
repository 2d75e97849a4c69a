#pragma once

// For tests only: the sing-box stand-in run directly on a document the
// generator made for the stored servers, as a connect would leave it: the
// document in sing-box-config.json, the ports and the document's controller
// secret in the application's engine record. Everything listens on 127.0.0.1.

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/utf8.h"
#include "commands/sidecar_commands.h"
#include "core/engine/config_gen.h"
#include "core/engine/sidecar.h"
#include "platform/process.h"
#include "server/server.h"
#include "testing/files.h"
#include "testing/reserved_ports.h"
#include "testing/test_app.h"

namespace engine_fixture {

inline bool listening(std::uint16_t port) {
  asio::io_context context;
  asio::ip::tcp::socket socket(context);
  asio::error_code error;
  socket.connect({asio::ip::address_v4::loopback(), port}, error);
  return !error;
}

class RunningEngine {
 public:
  // Generates the document for every stored server with `selected` chosen,
  // writes it and starts the stand-in on it; fails the test when the
  // controller does not listen within a minute. The application's engine
  // record (registered here when it has none) takes the ports and the secret.
  RunningEngine(testing_support::TestApp& app, const std::string& selected) {
    app.handle().states().manage(std::make_shared<commands::sidecar_commands::SidecarState>());
    record = app.handle().state<commands::sidecar_commands::SidecarState>().value();
    // Reserved, each with the port above it: the HTTP inbound's.
    const std::vector<std::uint16_t> ports = testing_support::free_loopback_ports(2);
    socks_port = ports[0];
    http_port = static_cast<std::uint16_t>(ports[0] + 1);
    api_port = ports[1];
    record->set_active_ports(socks_port, http_port, api_port);
    core::config_gen::DocumentOptions options;
    options.socks_port = socks_port;
    options.clash_api_port = api_port;
    auto servers = server::list_servers(app.handle());
    EXPECT_TRUE(servers);
    auto document = core::config_gen::generate_selector_config(*servers, selected, options);
    EXPECT_TRUE(document) << document.error().message;
    // As an engine start does: the document's secret becomes the one in use.
    const base::json::Value& controller = (*document)["experimental"]["clash_api"];
    record->CLASH_API_SECRET.set(
        controller.contains("secret") ? controller["secret"].get<std::string>() : "");
    config_path = app.data_dir() / "sing-box-config.json";
    testing_support::write_file(config_path, base::json::to_pretty(*document));
    platform::LaunchSpec spec;
    spec.program = TESSAL_SINGBOX_STANDIN;
    spec.arguments = {"run", "-c", base::utf8::path_text(config_path)};
    spec.environment = {{"TESSAL_STANDIN_SCRIPT", ""}};
    auto child = app.platform().launcher->launch(spec);
    EXPECT_TRUE(child) << child.error().message;
    if (child) process = std::move(*child);
    // Generous: a start on a busy machine is slow. An engine that ended will
    // never listen.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto ended = [&] {
      if (!process) return true;
      auto exit = process->try_wait();
      return !exit || exit->has_value();
    };
    while (!listening(api_port) && !ended() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(listening(api_port)) << "the stand-in's controller never listened";
  }

  ~RunningEngine() {
    if (process) {
      (void)process->kill();  // Best effort: the test is over.
      (void)process->wait();
    }
  }

  std::shared_ptr<commands::sidecar_commands::SidecarState> record;
  std::uint16_t socks_port = 0;
  std::uint16_t http_port = 0;
  std::uint16_t api_port = 0;
  std::filesystem::path config_path;
  std::unique_ptr<platform::ChildProcess> process;
};

}  // namespace engine_fixture
