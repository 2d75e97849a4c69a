#include "testing/store_hammer.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string_view>

#include <fmt/format.h>

#include "base/json.h"
#include "base/utf16.h"
#include "base/utf8.h"
#include "config/app_config.h"
#include "core/activity/logs.h"
#include "core/activity/stats.h"
#include "proxy/windows.h"
#include "routing/routing.h"
#include "server/server.h"
#include "subscription/subscription.h"
#include "testing/files.h"
#include "testing/outside_edit.h"
#include "testing/scratch_internet_settings.h"
#include "testing/servers.h"
#include "testing/test_app.h"

namespace testing_support::hammer {
namespace {

namespace fs = std::filesystem;
using base::json::Value;

std::string tag(const char* what, std::size_t round) { return fmt::format("{}-{}", what, round); }

std::string hex_of(const std::vector<std::uint8_t>& bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  for (const std::uint8_t byte : bytes) {
    out += DIGITS[byte >> 4];
    out += DIGITS[byte & 0x0F];
  }
  return out;
}

// The hex form the system proxy copy gives a ProxyServer value of `text`.
std::string proxy_data(const std::string& text) {
  return hex_of(base::utf16::encode_le_terminated(text));
}

// One store under the hammer, seen through its file's JSON. Each addition
// and each outside edit leaves a mark in the document: an id, a message, an
// address, a value.
struct Store {
  std::string file;
  // Makes the store's first record, for the outside writer to copy.
  std::function<void()> seed;
  // The program's addition of round n (its mark: "r-<n>").
  std::function<Result<void>(std::size_t round)> add;
  // Round n's edit of the document (its mark: "hand-<n>").
  std::function<void(Value& document, std::size_t round)> edit;
  // The marks the document holds.
  std::function<std::set<std::string>(const Value& document)> marks;
  // Whether an addition replaces the one before (the settings' last server,
  // the proxy copy): only the newest is looked for.
  bool newest_only = false;
  // How a mark is spelled in the document.
  std::function<std::string(const std::string& mark)> spelled = [](const std::string& mark) {
    return mark;
  };
};

// The values under `key` of the records of `list`.
std::set<std::string> values_of(const Value& list, const char* key) {
  std::set<std::string> out;
  if (!list.is_array()) return out;
  for (const Value& record : list) {
    if (record.is_object() && record.contains(key) && record[key].is_string()) {
      out.insert(record[key].get<std::string>());
    }
  }
  return out;
}

// A copy of the first record of `list` with `changes` made, appended.
void append_copy(Value& list, const std::function<void(Value&)>& changes) {
  if (!list.is_array() || list.empty()) return;
  Value record = list.front();
  changes(record);
  list.push_back(std::move(record));
}

// The member `key` of `document`, or null.
const Value& member(const Value& document, const char* key) {
  static const Value NONE;
  return document.is_object() && document.contains(key) ? document[key] : NONE;
}

// The stores of one data folder, their managers kept for the rounds.
class Stores {
 public:
  Stores() : logs_(app_.handle()), stats_(app_.handle()) {}

  const fs::path data_dir() const { return app_.data_dir(); }

  std::vector<Store> all() {
    const base::AppHandle& app = app_.handle();
    std::vector<Store> stores;
    stores.push_back(Store{
        "servers.json", [&] { (void)server::add_server(app, ss_server("seed", "seed.test")); },
        [&](std::size_t round) {
          return server::add_server(app, ss_server(tag("r", round), tag("r", round) + ".test"));
        },
        [](Value& document, std::size_t round) {
          append_copy(document["servers"], [&](Value& record) {
            record["id"] = tag("hand", round);
            record["address"] = tag("hand", round) + ".test";
          });
        },
        [](const Value& document) { return values_of(member(document, "servers"), "id"); }});
    stores.push_back(Store{
        "subscriptions.json",
        [&] { (void)subscription::add_subscription(app, subscription_record("seed")); },
        [&](std::size_t round) {
          return subscription::add_subscription(app, subscription_record(tag("r", round)));
        },
        [](Value& document, std::size_t round) {
          append_copy(document["subscriptions"], [&](Value& record) {
            record["id"] = tag("hand", round);
            record["url"] = "https://" + tag("hand", round) + ".test/feed";
          });
        },
        [](const Value& document) { return values_of(member(document, "subscriptions"), "id"); }});
    stores.push_back(Store{
        "routing.json", [&] { (void)routing::add_rule(app, rule("seed")); },
        [&](std::size_t round) { return routing::add_rule(app, rule(tag("r", round))); },
        [](Value& document, std::size_t round) {
          append_copy(document["rules"], [&](Value& record) { record["id"] = tag("hand", round); });
        },
        [](const Value& document) { return values_of(member(document, "rules"), "id"); }});
    stores.push_back(
        Store{"config.json",
              [&] { (void)config::app_config::set_last_server_id(app, std::string("seed")); },
              [&](std::size_t round) {
                return config::app_config::set_last_server_id(app, tag("r", round));
              },
              [](Value& document, std::size_t round) {
                if (document["leak_check_urls"].is_array()) {
                  document["leak_check_urls"].push_back(tag("hand", round));
                }
              },
              [](const Value& document) {
                std::set<std::string> out;
                const Value& last = member(document, "last_server_id");
                if (last.is_string()) out.insert(last.get<std::string>());
                const Value& urls = member(document, "leak_check_urls");
                if (urls.is_array()) {
                  for (const Value& url : urls) {
                    if (url.is_string()) out.insert(url.get<std::string>());
                  }
                }
                return out;
              },
              true});
    stores.push_back(Store{"logs.json", [&] { add_log("seed"); },
                           [&](std::size_t round) {
                             add_log(tag("r", round));
                             return Result<void>();
                           },
                           [](Value& document, std::size_t round) {
                             append_copy(document, [&](Value& record) {
                               record["message"] = tag("hand", round);
                             });
                           },
                           [](const Value& document) { return values_of(document, "message"); }});
    stores.push_back(Store{"stats.json", [&] { (void)record_session("seed"); },
                           [&](std::size_t round) { return record_session(tag("r", round)); },
                           [](Value& document, std::size_t round) {
                             append_copy(document["sessions"], [&](Value& record) {
                               record["server_name"] = tag("hand", round);
                             });
                           },
                           [](const Value& document) {
                             return values_of(member(document, "sessions"), "server_name");
                           }});
    stores.push_back(Store{
        std::string(proxy::windows::SAVED_PROXY_FILE), [&] { (void)save_proxy("seed"); },
        [&](std::size_t round) { return save_proxy(tag("r", round)); },
        [](Value& document, std::size_t round) {
          if (document["proxy_server"].is_object()) {
            document["proxy_server"]["data"] = proxy_data(tag("hand", round));
          }
        },
        [](const Value& document) {
          std::set<std::string> out;
          const Value& server = member(document, "proxy_server");
          if (!server.is_object() || !server.contains("data") || !server["data"].is_string()) {
            return out;
          }
          out.insert(server["data"].get<std::string>());
          return out;
        },
        true, proxy_data});
    return stores;
  }

 private:
  static subscription::Subscription subscription_record(const std::string& id) {
    return subscription::Subscription{
        id, "Feed " + id, "https://" + id + ".test/feed", "auto", "", 6, ""};
  }

  static routing::RoutingRule rule(const std::string& id) {
    routing::RoutingRule rule;
    rule.id = id;
    rule.name = "Rule " + id;
    rule.action = routing::RuleAction::Direct;
    rule.conditions = {routing::RuleCondition{routing::ConditionType::DomainSuffix, id + ".test"}};
    return rule;
  }

  void add_log(const std::string& message) {
    logs_.add_entry("info", message);
    logs_.flush();
  }

  Result<void> record_session(const std::string& name) {
    return stats_.record_session("2025-03-01T08:00:00Z", "2025-03-01T09:00:00Z", 1, 2, name);
  }

  Result<void> save_proxy(const std::string& server) {
    auto key = settings_.store().open(platform::KeyAccess::Write);
    if (!key) return key.error();
    const platform::SettingValue value{platform::SettingType::Sz,
                                       base::utf16::encode_le_terminated(server)};
    if (auto written = (*key)->write(proxy::windows::PROXY_SERVER, value); !written) return written;
    auto saved = proxy::windows::save_proxy(settings_.store(), app_.data_dir());
    if (!saved) return saved.error();
    return {};
  }

  TestApp app_;
  ScratchInternetSettings settings_;
  core::logs::LogManager logs_;
  core::stats::StatsManager stats_;
};

struct Meeting {
  EditWindow window;
  EditKind kind;
};

std::vector<Meeting> meetings() {
  std::vector<Meeting> out;
  for (const EditWindow window : {EditWindow::AfterRead, EditWindow::BeforeReplace}) {
    for (const EditKind kind : {EditKind::InPlace, EditKind::Recreated}) {
      out.push_back({window, kind});
    }
  }
#ifndef _WIN32
  // Windows replaces no file that an editor holds open.
  out.push_back({EditWindow::AcrossReplace, EditKind::InPlace});
#endif
  return out;
}

// The copies of `file` kept aside in `dir`, read once each as they appear.
class KeptCopies {
 public:
  KeptCopies(fs::path dir, std::string file) : dir_(std::move(dir)), file_(std::move(file)) {}

  // The digests of their contents.
  const std::set<std::uint64_t>& digests() {
    std::error_code error;
    for (fs::directory_iterator it(dir_, error), end; !error && it != end; it.increment(error)) {
      const std::string name = base::utf8::path_text(it->path().filename());
      if (name.rfind(file_ + ".outside-", 0) != 0 && name.rfind(file_ + ".corrupt-", 0) != 0) {
        continue;
      }
      if (seen_.insert(name).second) {
        digests_.insert(std::hash<std::string>{}(read_file(it->path())));
      }
    }
    return digests_;
  }

 private:
  fs::path dir_;
  std::string file_;
  std::set<std::string> seen_;
  std::set<std::uint64_t> digests_;
};

std::uint64_t digest(const std::string& text) { return std::hash<std::string>{}(text); }

Figures hammer(Stores& stores, Store& store, std::size_t rounds) {
  Figures figures;
  figures.store = store.file;
  figures.rounds = rounds;
  const fs::path path = stores.data_dir() / base::utf8::to_path(store.file);
  store.seed();
  const std::vector<Meeting> ways = meetings();
  OutsideEditor editor;
  KeptCopies kept(stores.data_dir(), store.file);
  std::vector<bool> saved(rounds, false);
  std::map<std::size_t, std::uint64_t> versions;  // the outside writer's, by round
  std::set<std::size_t> additions_lost;
  std::set<std::size_t> edits_lost;
  auto marks_now = [&] {
    const auto document = base::json::parse(read_file(path));
    return document ? store.marks(*document) : std::set<std::string>();
  };
  for (std::size_t round = 0; round < rounds; ++round) {
    const Meeting& way = ways[round % ways.size()];
    editor.arm(path, way.window, way.kind, [&](const std::string& text) {
      auto document = base::json::parse(text);
      if (!document) return text;
      store.edit(*document, round);
      return base::json::to_pretty(*document);
    });
    const Result<void> added = store.add(round);
    if (added) {
      ++figures.saved;
      saved[round] = true;
    } else {
      ++(added.error().message.rfind("Not saved: ", 0) == 0 ? figures.refused : figures.failed);
      if (figures.errors.size() < 3) figures.errors.push_back(added.error().message);
    }
    if (auto version = editor.written()) versions[round] = digest(*version);

    const std::set<std::string> marks = marks_now();
    for (std::size_t k = store.newest_only ? round : 0; k <= round; ++k) {
      if (saved[k] && !marks.contains(store.spelled(tag("r", k)))) additions_lost.insert(k);
    }
    const std::set<std::uint64_t>& copies = kept.digests();
    for (const auto& [k, version] : versions) {
      if (!marks.contains(store.spelled(tag("hand", k))) && !copies.contains(version)) {
        edits_lost.insert(k);
      }
    }
  }
  figures.additions_lost = additions_lost.size();
  figures.edits_lost = edits_lost.size();
  const std::set<std::string> marks = marks_now();
  const std::set<std::uint64_t>& copies = kept.digests();
  figures.edits = versions.size();
  for (const auto& [k, version] : versions) {
    figures.edits_in_file += marks.contains(store.spelled(tag("hand", k)));
    figures.edits_kept_aside += copies.contains(version);
  }
  return figures;
}

}  // namespace

std::vector<Figures> run(std::size_t rounds) {
  std::vector<Figures> all;
  const std::size_t count = Stores().all().size();
  for (std::size_t i = 0; i < count; ++i) {
    // A data folder of its own for each store, so that one store's copies
    // kept aside do not slow another's writes.
    Stores stores;
    std::vector<Store> list = stores.all();
    all.push_back(hammer(stores, list[i], rounds));
  }
  return all;
}

std::string table(const std::vector<Figures>& figures) {
  std::ostringstream out;
  constexpr std::string_view ROW =
      "{:<26} {:>6} {:>6} {:>8} {:>7} {:>15} {:>6} {:>8} {:>11} {:>11}\n";
  out << fmt::format(ROW, "store", "rounds", "ok", "refused", "failed", "additions lost", "edits",
                     "in file", "kept aside", "edits lost");
  for (const Figures& f : figures) {
    out << fmt::format(ROW, f.store, f.rounds, f.saved, f.refused, f.failed, f.additions_lost,
                       f.edits, f.edits_in_file, f.edits_kept_aside, f.edits_lost);
    for (const std::string& error : f.errors) out << "  " << f.store << ": " << error << "\n";
  }
  return out.str();
}

}  // namespace testing_support::hammer
