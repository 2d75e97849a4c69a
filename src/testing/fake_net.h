#pragma once

// Stand-ins for the machine's TCP tables and adapters: they answer with what
// the test put in and record what was asked of them. For tests only.

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/adapters.h"
#include "platform/net_tables.h"

namespace testing_support {

class FakeNetTables final : public platform::NetTables {
 public:
  platform::TcpTable table;
  bool drops_connections = true;
  std::vector<platform::TcpListener> listeners;
  // Drops of rows whose remote port (network order) is listed fail with the text.
  std::map<std::uint32_t, std::string> failing_drops;

  // What was asked.
  int table_reads = 0;
  std::vector<platform::TcpRow> dropped;

  platform::TcpTable ipv4_tcp_table() override {
    ++table_reads;
    return table;
  }
  bool can_drop_connections() const override { return drops_connections; }
  Result<void> drop_connection(const platform::TcpRow& row) override {
    dropped.push_back(row);
    auto failure = failing_drops.find(row.remote_port);
    if (failure != failing_drops.end()) return Error{failure->second};
    return {};
  }
  Result<std::vector<platform::TcpListener>> tcp_listeners() override { return listeners; }
};

// An adapter the latency probe takes for the physical uplink: up, Ethernet,
// with an address, named "Ethernet".
inline platform::NetworkAdapter physical_adapter(std::uint32_t if_index = 7) {
  platform::NetworkAdapter adapter;
  adapter.if_index = if_index;
  adapter.if_type = static_cast<std::uint32_t>(platform::InterfaceType::Ethernet);
  adapter.up = true;
  adapter.has_unicast = true;
  adapter.friendly_name = "Ethernet";
  return adapter;
}

// Safe to call from several probes at once; a test reads its fields once they
// have ended.
class FakeNetworkAdapters final : public platform::NetworkAdapters {
 public:
  Result<std::vector<platform::NetworkAdapter>> adapters = std::vector<platform::NetworkAdapter>();
  // Bindings fail with this text when it is not empty.
  std::string bind_failure;

  struct Binding {
    std::intptr_t socket;
    std::uint32_t if_index;
    platform::IpFamily family;
  };
  std::vector<Binding> bindings;

  Result<std::vector<platform::NetworkAdapter>> ipv4_adapters() override {
    std::lock_guard lock(mutex_);
    return adapters;
  }
  Result<void> bind_to_interface(std::intptr_t socket, std::uint32_t if_index,
                                 platform::IpFamily family) override {
    std::lock_guard lock(mutex_);
    bindings.push_back({socket, if_index, family});
    if (!bind_failure.empty()) return Error{bind_failure};
    return {};
  }

 private:
  std::mutex mutex_;
};

}  // namespace testing_support
