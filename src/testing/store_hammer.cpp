#include "testing/store_hammer.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string_view>
#include <thread>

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
#include "testing/store_records.h"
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
  const base::AppHandle& app() const { return app_.handle(); }
  core::logs::LogManager& logs() { return logs_; }
  core::stats::StatsManager& stats() { return stats_; }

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
        "routing.json", [&] { (void)routing::add_rule(app, domain_rule("seed")); },
        [&](std::size_t round) { return routing::add_rule(app, domain_rule(tag("r", round))); },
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

 private:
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

// The hammer with an editor running free (run_free).

// What a store holds, as the rounds look at it: its records by id (the name
// each carries), the settings by key (their JSON), the entries of the
// activity log and the statistics, the proxy copy's one value.
using Model = std::map<std::string, std::string>;

// A store's change of one round, chosen from what the store holds.
struct Plan {
  enum class Kind { Add, Update, Remove };
  Kind kind = Kind::Add;
  std::string id;
  std::string name;  // of an addition or an update
};

// In turn an addition, an update of one of the records, and the removal of
// a record an addition made.
Plan plan_of(std::size_t round, const Model& model) {
  auto kind = static_cast<Plan::Kind>(round % 3);
  auto added = std::find_if(model.begin(), model.end(),
                            [](const auto& record) { return record.first.rfind("r-", 0) == 0; });
  if (kind == Plan::Kind::Remove && added == model.end()) kind = Plan::Kind::Add;
  if (kind == Plan::Kind::Update && model.empty()) kind = Plan::Kind::Add;
  switch (kind) {
    case Plan::Kind::Add:
      return Plan{kind, tag("r", round), "Name " + tag("r", round)};
    case Plan::Kind::Update: {
      auto it = model.begin();
      std::advance(it, static_cast<std::ptrdiff_t>((round / 3) % model.size()));
      return Plan{kind, it->first, "Name " + tag("u", round)};
    }
    case Plan::Kind::Remove:
      return Plan{kind, added->first, ""};
  }
  return {};
}

void apply_plan(Model& model, const Plan& plan) {
  if (plan.kind == Plan::Kind::Remove) {
    model.erase(plan.id);
  } else {
    model[plan.id] = plan.name;
  }
}

// The ids and names of the records of `list`.
Model records_of(const Value& list, const char* name_key = "name") {
  Model out;
  if (!list.is_array()) return out;
  for (const Value& record : list) {
    if (record.is_object() && record.contains("id") && record["id"].is_string() &&
        record.contains(name_key) && record[name_key].is_string()) {
      out[record["id"].get<std::string>()] = record[name_key].get<std::string>();
    }
  }
  return out;
}

// Entries of a list as a model: the values under `key`, each once.
Model entries_of(const Value& list, const char* key) {
  Model out;
  for (const std::string& value : values_of(list, key)) out[value];
  return out;
}

struct FreeStore {
  std::string file;
  std::function<void()> seed;
  // Round n's change of the store that holds `model`.
  std::function<Result<void>(std::size_t round, const Model& model)> change;
  // What round n's change makes of `model` when it replies ok.
  std::function<void(Model& model, std::size_t round)> apply;
  std::function<Model(const Value& document)> model_of;
  // For a store that writes a value it keeps (the activity log, the
  // statistics): what it keeps, which its file must hold after a change that
  // replied ok. Empty for the others.
  std::function<Model()> memory;
};

// The operations of a store of records by id, and how a plan's record is made.
template <class Record>
struct ListOps {
  std::function<Record(const std::string& id)> make;
  std::function<Result<void>(const base::AppHandle&, const Record&)> add;
  std::function<Result<void>(const base::AppHandle&, const Record&)> update;
  std::function<Result<void>(const base::AppHandle&, const std::string& id)> remove;
};

// A store of records by id (`list` in its document), seeded with `seeded`
// records, whose rounds add, update and remove through `ops`.
template <class Record>
FreeStore list_store(const base::AppHandle& app, std::string file, const char* list,
                     std::size_t seeded, ListOps<Record> ops) {
  auto record_of = [make = ops.make](const Plan& plan) {
    Record record = make(plan.id);
    record.name = plan.name;
    return record;
  };
  return FreeStore{
      std::move(file),
      [&app, ops, record_of, seeded] {
        for (std::size_t i = 0; i < seeded; ++i) {
          (void)ops.add(app, record_of(Plan{{}, tag("seed", i), "Name " + tag("seed", i)}));
        }
      },
      [&app, ops, record_of](std::size_t round, const Model& model) -> Result<void> {
        const Plan plan = plan_of(round, model);
        switch (plan.kind) {
          case Plan::Kind::Add:
            return ops.add(app, record_of(plan));
          case Plan::Kind::Update:
            return ops.update(app, record_of(plan));
          case Plan::Kind::Remove:
            return ops.remove(app, plan.id);
        }
        return {};
      },
      [](Model& model, std::size_t round) { apply_plan(model, plan_of(round, model)); },
      [list](const Value& document) { return records_of(member(document, list)); }};
}

std::vector<FreeStore> free_stores(Stores& stores) {
  const base::AppHandle& app = stores.app();
  constexpr std::size_t SEEDED = 20;
  std::vector<FreeStore> out;
  out.push_back(list_store<server::Server>(
      app, "servers.json", "servers", SEEDED,
      {[](const std::string& id) { return ss_server(id, id + ".test"); }, &server::add_server,
       &server::update_server, &server::delete_server}));
  out.push_back(list_store<subscription::Subscription>(
      app, "subscriptions.json", "subscriptions", SEEDED,
      {&subscription_record, &subscription::add_subscription, &subscription::update_subscription,
       &subscription::delete_subscription}));
  out.push_back(list_store<routing::RoutingRule>(
      app, "routing.json", "rules", SEEDED,
      {&domain_rule, &routing::add_rule, &routing::update_rule, &routing::delete_rule}));
  // In turn: one setting as the page saves it (by its key), the last server,
  // and the whole record as read a moment before with one setting changed.
  out.push_back(FreeStore{"config.json",
                          [&] {
                            config::app_config::AppConfig settings;
                            settings.proxy_port = 2080;
                            settings.theme = "dark";
                            settings.language = "de";
                            settings.tun_mode = false;
                            settings.dns_remote = "9.9.9.9";
                            settings.dns_direct = "8.8.8.8";
                            (void)config::app_config::update_config(app, settings);
                          },
                          [&](std::size_t round, const Model&) -> Result<void> {
                            switch (round % 3) {
                              case 0: {
                                config::app_config::AppConfig settings;
                                settings.theme = tag("t", round);
                                return config::app_config::update_config(app, settings, {"theme"});
                              }
                              case 1:
                                return config::app_config::set_last_server_id(app, tag("r", round));
                              default: {
                                auto settings = config::app_config::get_config(app);
                                if (!settings) return settings.error();
                                settings->language = tag("l", round);
                                return config::app_config::update_config(app, *settings);
                              }
                            }
                          },
                          [](Model& model, std::size_t round) {
                            const char* keys[] = {"theme", "last_server_id", "language"};
                            const char* marks[] = {"t", "r", "l"};
                            model[keys[round % 3]] =
                                base::json::to_compact(Value(tag(marks[round % 3], round)));
                          },
                          [](const Value& document) {
                            Model out;
                            if (!document.is_object()) return out;
                            for (const auto& [key, value] : document.items())
                              out[key] = base::json::to_compact(value);
                            return out;
                          }});
  out.push_back(FreeStore{"logs.json",
                          [&] {
                            for (std::size_t i = 0; i < SEEDED; ++i) stores.add_log(tag("seed", i));
                          },
                          [&](std::size_t round, const Model&) -> Result<void> {
                            stores.add_log(tag("r", round));
                            return {};
                          },
                          nullptr,
                          [](const Value& document) { return entries_of(document, "message"); },
                          [&] {
                            Model out;
                            for (const auto& entry : stores.logs().get_logs()) out[entry.message];
                            return out;
                          }});
  out.push_back(FreeStore{
      "stats.json",
      [&] {
        for (std::size_t i = 0; i < SEEDED; ++i) (void)stores.record_session(tag("seed", i));
      },
      [&](std::size_t round, const Model&) { return stores.record_session(tag("r", round)); },
      nullptr,
      [](const Value& document) { return entries_of(member(document, "sessions"), "server_name"); },
      [&] {
        Model out;
        for (const auto& session : stores.stats().get_stats().sessions) out[session.server_name];
        return out;
      }});
  out.push_back(FreeStore{
      std::string(proxy::windows::SAVED_PROXY_FILE), [&] { (void)stores.save_proxy("seed"); },
      [&](std::size_t round, const Model&) { return stores.save_proxy(tag("r", round)); },
      [](Model& model, std::size_t round) {
        model = Model{{proxy_data(tag("r", round)), ""}};
      },
      [](const Value& document) {
        Model out;
        const Value& server = member(document, "proxy_server");
        if (server.is_object() && server.contains("data") && server["data"].is_string()) {
          out[server["data"].get<std::string>()];
        }
        return out;
      }});
  return out;
}

// The editor of run_free, on a thread of its own: each save starts when
// asked and runs by its own timing.
class FreeEditor {
 public:
  FreeEditor() : thread_([this] { loop(); }) {}
  ~FreeEditor() {
    {
      std::lock_guard lock(mutex_);
      quit_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  FreeEditor(const FreeEditor&) = delete;
  FreeEditor& operator=(const FreeEditor&) = delete;

  void start(fs::path path, SaveStyle style, SavePace pace) {
    {
      std::lock_guard lock(mutex_);
      job_ = Job{std::move(path), style, pace};
      done_.reset();
    }
    wake_.notify_all();
  }

  FreeSave wait() {
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [&] { return done_.has_value(); });
    FreeSave save = std::move(*done_);
    done_.reset();
    return save;
  }

 private:
  struct Job {
    fs::path path;
    SaveStyle style;
    SavePace pace;
  };

  void loop() {
    std::unique_lock lock(mutex_);
    while (true) {
      wake_.wait(lock, [&] { return quit_ || job_.has_value(); });
      if (quit_) return;
      Job job = std::move(*job_);
      job_.reset();
      lock.unlock();
      FreeSave save = save_freely(job.path, job.style, job.pace);
      lock.lock();
      done_ = std::move(save);
      wake_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::optional<Job> job_;
  std::optional<FreeSave> done_;
  bool quit_ = false;
  std::thread thread_;
};

std::size_t outside_copies(const fs::path& dir, const std::string& file) {
  std::size_t count = 0;
  std::error_code error;
  const std::string prefix = file + ".outside-";
  for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
    count += base::utf8::path_text(it->path().filename()).rfind(prefix, 0) == 0;
  }
  return count;
}

std::optional<Model> model_in(const FreeStore& store, const std::string& text) {
  auto document = base::json::parse(text);
  if (!document) return std::nullopt;
  return store.model_of(*document);
}

// Records of `want` that `found` lacks or holds otherwise, and those it holds
// that `want` lacks, but for `skip` (the round's own records).
std::size_t differences(const Model& want, const Model& found, const std::set<std::string>& skip) {
  std::size_t count = 0;
  for (const auto& [id, name] : want) {
    if (skip.contains(id)) continue;
    auto it = found.find(id);
    count += it == found.end() || it->second != name;
  }
  for (const auto& [id, name] : found) count += !skip.contains(id) && !want.contains(id);
  return count;
}

std::set<std::string> ids_of(const Model& model) {
  std::set<std::string> ids;
  for (const auto& [id, name] : model) ids.insert(id);
  return ids;
}

// Whether `found` holds the records `ids` as `want` does.
bool same_records(const Model& want, const Model& found, const std::set<std::string>& ids) {
  return std::all_of(ids.begin(), ids.end(), [&](const std::string& id) {
    const auto wanted = want.find(id);
    const auto there = found.find(id);
    if (wanted == want.end()) return there == found.end();
    return there != found.end() && there->second == wanted->second;
  });
}

FreeFigures hammer_free(Stores& stores, FreeStore& store, std::size_t rounds) {
  FreeFigures figures;
  figures.store = store.file;
  figures.rounds = rounds;
  const fs::path path = stores.data_dir() / base::utf8::to_path(store.file);
  store.seed();
  std::string last_whole = read_file(path);
  Model model = model_in(store, last_whole).value_or(Model{});
  std::mt19937_64 random(std::hash<std::string>{}(store.file));
  auto up_to = [&](std::chrono::nanoseconds most) {
    return std::chrono::nanoseconds(std::uniform_int_distribution<std::int64_t>(
        0, std::max<std::int64_t>(most.count(), 0))(random));
  };
  // How long a change takes, as measured: the editor starts within it, and
  // its file stays missing or incomplete for up to twice as long (a change
  // can read it then and write before the editor is done).
  std::chrono::nanoseconds typical = std::chrono::milliseconds(2);
  FreeEditor editor;
  auto note = [&](std::string text) {
    if (figures.errors.size() < 6) figures.errors.push_back(std::move(text));
  };
  for (std::size_t round = 0; round < rounds; ++round) {
    const auto style = static_cast<SaveStyle>(round % 4);
    const SavePace pace{
        up_to(typical), up_to(typical * 2),
        static_cast<std::size_t>(
            up_to(std::chrono::nanoseconds(static_cast<std::int64_t>(last_whole.size()))).count())};
    editor.start(path, style, pace);
    const auto began = std::chrono::steady_clock::now();
    const Result<void> changed = store.change(round, model);
    typical = (typical * 7 + (std::chrono::steady_clock::now() - began)) / 8;
    const FreeSave save = editor.wait();
    if (changed) {
      ++figures.saved;
    } else {
      const bool refused = changed.error().message.rfind("Not saved: ", 0) == 0;
      ++(refused ? figures.refused : figures.failed);
      if (!refused) note(fmt::format("round {}: {}", round, changed.error().message));
    }

    const std::string text = read_file(path);
    const std::optional<Model> found = model_in(store, text);
    const std::size_t copies = outside_copies(stores.data_dir(), store.file);
    figures.copies_at_most = std::max(figures.copies_at_most, copies);
    if (!found) {
      ++figures.left_damaged;
      note(fmt::format("round {} ({}): the file was left unparsable ({} bytes)", round,
                       name_of(style), text.size()));
      write_file(path, last_whole);
      continue;
    }
    // What the file should hold: the store with the change, or without it.
    Model want = model;
    std::set<std::string> own;  // the round's own records
    if (store.memory) {
      want = store.memory();
      own.insert(tag("r", round));
    } else {
      Model with = model;
      store.apply(with, round);
      for (const auto& [id, name] : with) {
        if (!model.contains(id) || model.at(id) != name) own.insert(id);
      }
      for (const auto& [id, name] : model) {
        if (!with.contains(id)) own.insert(id);
      }
      if (changed) want = std::move(with);
    }
    const bool holds = *found == want || (store.memory && !changed);
    // An editor that saved what it read before the change was written: the
    // change went with the version it wrote over, which must be whole.
    // A store that writes what it holds in memory can write twice in a
    // round (the second time with the note of a copy it kept aside): an
    // earlier version holds a part of what it holds, the newest all of it.
    bool explained = false;
    if (!holds && !save.overwritten.empty() && model_in(store, save.read) == found) {
      explained = true;
      for (std::size_t i = 0; i < save.overwritten.size(); ++i) {
        const auto over = model_in(store, save.overwritten[i]);
        const bool newest = i + 1 == save.overwritten.size();
        explained = explained && over &&
                    (*over == want || *over == model ||
                     (store.memory && !newest && same_records(want, *over, ids_of(*over))));
      }
    }
    if (holds) {
    } else if (explained) {
      ++figures.overwritten;
    } else {
      const std::size_t records = differences(want, *found, own);
      const bool change_kept = same_records(want, *found, own);
      figures.records_lost += records;
      figures.changes_lost += !change_kept;
      note(
          fmt::format("round {} ({}, {}): {} records differ, the change {}; the editor wrote "
                      "over {} versions",
                      round, name_of(style), changed ? "ok" : changed.error().message, records,
                      change_kept ? "as replied" : "not as replied", save.overwritten.size()));
    }
    model = *found;
    last_whole = text;
  }
  for (const auto& entry : stores.logs().get_logs()) {
    figures.copies_kept +=
        entry.message.rfind(store.file + " was changed from outside while Tessal saved it", 0) == 0;
  }
  figures.copies_left = outside_copies(stores.data_dir(), store.file);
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

std::vector<FreeFigures> run_free(std::size_t rounds) {
  std::vector<FreeFigures> all;
  std::size_t count = 0;
  {
    Stores stores;
    count = free_stores(stores).size();
  }
  for (std::size_t i = 0; i < count; ++i) {
    Stores stores;
    std::vector<FreeStore> list = free_stores(stores);
    all.push_back(hammer_free(stores, list[i], rounds));
  }
  return all;
}

std::string free_table(const std::vector<FreeFigures>& figures) {
  std::ostringstream out;
  constexpr std::string_view ROW =
      "{:<26} {:>6} {:>6} {:>8} {:>7} {:>8} {:>8} {:>8} {:>11} {:>5} {:>8} {:>5}\n";
  out << fmt::format(ROW, "store", "rounds", "ok", "refused", "failed", "changes", "records",
                     "damaged", "overwritten", "kept", "at most", "left");
  out << fmt::format(ROW, "", "", "", "", "", "lost", "lost", "left", "by editor", "", "", "");
  for (const FreeFigures& f : figures) {
    out << fmt::format(ROW, f.store, f.rounds, f.saved, f.refused, f.failed, f.changes_lost,
                       f.records_lost, f.left_damaged, f.overwritten, f.copies_kept,
                       f.copies_at_most, f.copies_left);
    for (const std::string& error : f.errors) out << "  " << f.store << ": " << error << "\n";
  }
  return out.str();
}

}  // namespace testing_support::hammer
