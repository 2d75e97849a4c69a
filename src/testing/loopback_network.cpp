#include "testing/loopback_network.h"

#include <condition_variable>
#include <optional>
#include <thread>
#include <utility>

namespace testing_support {

namespace {

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

platform::LookupResult answer_from(const LoopbackNetwork::Table& table, const std::string& host) {
  if (const auto entry = table.addresses.find(host); entry != table.addresses.end()) {
    return entry->second;
  }
  if (base::ip::parse(host)) return std::vector<std::string>{host};
  if (ends_with(host, ".test")) return std::vector<std::string>{"127.0.0.1"};
  return Error{"no such host in the test network"};
}

// Answers from the table, each at its own time, on one delivery thread.
class TableResolver final : public platform::Resolver {
 public:
  explicit TableResolver(std::shared_ptr<LoopbackNetwork::Table> table)
      : table_(std::move(table)), thread_([this] { deliver(); }) {}

  ~TableResolver() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      changed_.notify_all();
    }
    thread_.join();
    // The delivery thread has ended, so the queue needs no lock here. What is left is answered
    // with an error, so that no queued lookup goes without its callback.
    for (auto& [due, answer] : queue_) answer.callback(Error{"resolver shut down"});
  }

  void resolve(std::string host, std::uint16_t, std::chrono::steady_clock::time_point deadline,
               platform::LookupCallback done) override {
    using Clock = std::chrono::steady_clock;
    Answer answer{std::move(done), Error{""}};
    Clock::time_point due = Clock::now();
    {
      std::lock_guard lock(table_->mutex);
      table_->lookups.push_back(host);
      answer.result = answer_from(*table_, host);
      if (const auto entry = table_->delays.find(host); entry != table_->delays.end()) {
        due += entry->second;
      }
    }
    // With a delay of 500 ms and a deadline 200 ms away, the timeout error is delivered at 200 ms.
    if (due > deadline) {
      due = deadline;
      answer.result = Error{platform::LOOKUP_TIMED_OUT};
    }
    std::lock_guard lock(mutex_);
    queue_.emplace(due, std::move(answer));
    changed_.notify_all();
  }

 private:
  struct Answer {
    platform::LookupCallback callback;
    platform::LookupResult result;
  };

  void deliver() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      if (queue_.empty()) {
        changed_.wait(lock);
        continue;
      }
      const auto due = queue_.begin()->first;
      if (std::chrono::steady_clock::now() < due) {
        changed_.wait_until(lock, due);
        continue;
      }
      Answer answer = std::move(queue_.begin()->second);
      queue_.erase(queue_.begin());
      // Unlocked during the callback, so that it can start another lookup without deadlocking on
      // this mutex.
      lock.unlock();
      answer.callback(std::move(answer.result));
      lock.lock();
    }
  }

  std::shared_ptr<LoopbackNetwork::Table> table_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::multimap<std::chrono::steady_clock::time_point, Answer> queue_;
  bool stopping_ = false;
  // Declared last: the thread starts in the constructor and uses the members above at once.
  std::thread thread_;
};

}  // namespace

LoopbackNetwork::LoopbackNetwork()
    : table_(std::make_shared<Table>()), resolver_(std::make_shared<TableResolver>(table_)) {}

void LoopbackNetwork::map(const std::string& host, std::vector<std::string> addresses) {
  std::lock_guard guard(table_->mutex);
  table_->addresses[host] = std::move(addresses);
}

void LoopbackNetwork::delay(const std::string& host, std::chrono::milliseconds duration) {
  std::lock_guard guard(table_->mutex);
  table_->delays[host] = duration;
}

std::vector<std::string> LoopbackNetwork::lookups() const {
  std::lock_guard guard(table_->mutex);
  return table_->lookups;
}

base::NetworkPolicy LoopbackNetwork::policy() const {
  const base::ip::Address loopback = base::ip::Address::v4(127, 0, 0, 1);
  return base::NetworkPolicy{
      .allows_connect =
          [loopback](const base::ip::Address& address) { return address == loopback; },
      .local_address = "127.0.0.1"};
}

}  // namespace testing_support
