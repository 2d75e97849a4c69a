#include "testing/loopback_network.h"

#include <thread>

namespace testing_support {

namespace {

using subscription::fetcher::NetworkEnvironment;

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

LoopbackNetwork::LoopbackNetwork() : state_(std::make_shared<State>()) {
  std::shared_ptr<State> state = state_;
  auto resolver = [state](std::string_view host, std::uint16_t,
                          std::chrono::steady_clock::time_point deadline)
      -> Result<std::vector<base::ip::Address>> {
    std::vector<base::ip::Address> found;
    std::chrono::milliseconds delay{0};
    bool mapped = false;
    {
      std::lock_guard guard(state->mutex);
      state->lookups.emplace_back(host);
      if (const auto entry = state->addresses.find(std::string(host));
          entry != state->addresses.end()) {
        found = entry->second;
        mapped = true;
      }
      if (const auto entry = state->delays.find(std::string(host)); entry != state->delays.end()) {
        delay = entry->second;
      }
    }
    if (delay.count() > 0) {
      const auto wake = std::chrono::steady_clock::now() + delay;
      std::this_thread::sleep_until(std::min(wake, deadline));
      if (wake > deadline) return Error{"lookup timed out"};
    }
    if (mapped) return found;
    if (std::optional<base::ip::Address> literal = base::ip::parse(host)) {
      return std::vector<base::ip::Address>{*literal};
    }
    if (ends_with(host, ".test")) {
      return std::vector<base::ip::Address>{base::ip::Address::v4(127, 0, 0, 1)};
    }
    return Error{"no such host in the test network"};
  };
  const base::ip::Address loopback = base::ip::Address::v4(127, 0, 0, 1);
  auto allows = [loopback](const base::ip::Address& address) { return address == loopback; };
  environment_ = std::make_unique<NetworkEnvironment>(NetworkEnvironment::Key(), resolver, allows,
                                                      "127.0.0.1");
}

void LoopbackNetwork::map(const std::string& host, std::vector<std::string> addresses) {
  std::vector<base::ip::Address> parsed;
  for (const std::string& text : addresses) {
    if (std::optional<base::ip::Address> address = base::ip::parse(text))
      parsed.push_back(*address);
  }
  std::lock_guard guard(state_->mutex);
  state_->addresses[host] = std::move(parsed);
}

void LoopbackNetwork::delay(const std::string& host, std::chrono::milliseconds duration) {
  std::lock_guard guard(state_->mutex);
  state_->delays[host] = duration;
}

std::vector<std::string> LoopbackNetwork::lookups() const {
  std::lock_guard guard(state_->mutex);
  return state_->lookups;
}

}  // namespace testing_support
