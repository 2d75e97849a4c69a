// Server store operations over stores of exactly 1,000 and 10,000 servers,
// beside the bare cost of the same bytes: reading servers.json whole; reading
// it and parsing it with the reader the store uses for a text it has not seen
// (simdjson through base::json::fast::parse, with a fresh parser as
// config::fast_read::read_text has), building no records; and reading it and
// writing it durably (temporary file, flush, rename). A reading call stands on
// the read and parse, a writing call on the read and durable write, so the
// ratio between a call and its bare cost is the store's own overhead.
//
// Each timed call starts from a store of the named size: additions and
// deletions put the file back, untimed, before the next call.

#include <benchmark/benchmark.h>

#include "base/json_fast.h"
#include "base/json_record.h"
#include "config/storage.h"
#include "platform/file.h"
#include "server/server.h"
#include "testing/test_app.h"

namespace {

server::Server make_server(int n) {
  server::Server s;
  s.id = "00000000-0000-4000-8000-" + std::to_string(100000000000 + n);
  s.name = "Server " + std::to_string(n);
  s.address = "host-" + std::to_string(n) + ".example.com";
  s.port = static_cast<std::uint16_t>(1000 + n % 60000);
  s.protocol = "vless";
  s.uuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
  s.tls = true;
  s.transport_type = "ws";
  s.sni = "cdn.example.com";
  s.ws_path = "/ws";
  s.subscription_id = "sub";
  s.status = "available";
  s.added_at = "2025-03-01T08:15:02.250+00:00";
  s.ping = 120;
  return s;
}

// A data directory whose servers.json holds `count` servers, and the file's
// bytes, to put it back between timed calls.
class Store {
 public:
  explicit Store(int count) {
    for (int i = 0; i < count; ++i) servers_.push_back(make_server(i));
    path_ = server::servers_path(*config::storage::ensure_data_dir(app_.handle()));
    (void)config::storage::write_json(path_, server::ServerStore{servers_});
    bytes_ = *platform::read_file(path_);
  }

  const base::AppHandle& handle() const { return app_.handle(); }
  const std::filesystem::path& path() const { return path_; }
  const std::string& bytes() const { return bytes_; }

  // servers.json as the constructor wrote it, written over the file from
  // outside the store (as an edit by hand would).
  void restore() const { (void)write_durably(bytes_); }

  // The constructor's servers put back through the store, as a later call of
  // the program would find them.
  void restore_through_store() const {
    (void)server::modify_servers(app_.handle(), [&](std::vector<server::Server>& servers) {
      servers = servers_;
      return Result<void>();
    });
  }

  // The bare durable write: temporary file, flush, rename over the target.
  Result<void> write_durably(const std::string& bytes) const {
    auto tmp = path_;
    tmp += ".bench-tmp";
    if (auto written = platform::write_file_durably(tmp, bytes); !written) return written;
    return platform::replace_file(tmp, path_);
  }

 private:
  testing_support::TestApp app_;
  std::vector<server::Server> servers_;
  std::filesystem::path path_;
  std::string bytes_;
};

void set_bytes(benchmark::State& state, const Store& store) {
  state.counters["file_bytes"] = static_cast<double>(store.bytes().size());
}

void BM_BareRead(benchmark::State& state) {
  Store store(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(platform::read_file(store.path()));
  set_bytes(state, store);
}

void BM_BareReadAndParse(benchmark::State& state) {
  Store store(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto bytes = platform::read_file(store.path());
    base::json::fast::dom::parser parser;
    if (!bytes || !base::json::fast::parse(parser, *bytes)) {
      state.SkipWithError("bare read and parse failed");
      break;
    }
    benchmark::DoNotOptimize(parser);
  }
  set_bytes(state, store);
}

void BM_BareReadAndDurableWrite(benchmark::State& state) {
  Store store(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto bytes = platform::read_file(store.path());
    if (!bytes || !store.write_durably(*bytes)) state.SkipWithError("bare round trip failed");
  }
  set_bytes(state, store);
}

void BM_ListServers(benchmark::State& state) {
  Store store(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(server::list_servers(store.handle()));
  set_bytes(state, store);
}

void BM_GetServer(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  Store store(count);
  const std::string id = make_server(count / 2).id;
  for (auto _ : state) benchmark::DoNotOptimize(server::get_server(store.handle(), id));
  set_bytes(state, store);
}

// Times `change` on a store of the named size, putting the servers back
// (untimed) after each call, so that every call sees the same store: through
// the store, or over the file from outside it (`outside`), which the next call
// then reads afresh.
enum class Restore { ThroughStore, Outside };

template <class Change>
void time_with_restore(benchmark::State& state, const Change& change,
                       Restore restore = Restore::ThroughStore) {
  const int count = static_cast<int>(state.range(0));
  Store store(count);
  for (auto _ : state) {
    if (!change(store.handle(), count)) state.SkipWithError("store call failed");
    state.PauseTiming();
    if (restore == Restore::Outside) {
      store.restore();
    } else {
      store.restore_through_store();
    }
    state.ResumeTiming();
  }
  set_bytes(state, store);
}

void BM_AddServer(benchmark::State& state) {
  time_with_restore(state, [](const base::AppHandle& app, int count) {
    return server::add_server(app, make_server(count));
  });
}

// add_server when the file was changed from outside since the store's last
// call: the store's text no longer matches and the file is parsed again.
void BM_AddServerAfterOutsideEdit(benchmark::State& state) {
  time_with_restore(
      state,
      [](const base::AppHandle& app, int count) {
        return server::add_server(app, make_server(count));
      },
      Restore::Outside);
}

void BM_UpdateServer(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  Store store(count);
  server::Server changed = make_server(count / 2);
  for (auto _ : state) {
    changed.ping = *changed.ping + 1;
    if (!server::update_server(store.handle(), changed)) state.SkipWithError("update failed");
  }
  set_bytes(state, store);
}

void BM_MutateServer(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  Store store(count);
  const std::string id = make_server(count / 2).id;
  std::uint64_t ping = 0;
  for (auto _ : state) {
    if (!server::mutate_server(store.handle(), id,
                               [&](server::Server& s) { server::mark_ping_ok(s, ++ping); })) {
      state.SkipWithError("mutate failed");
    }
  }
  set_bytes(state, store);
}

void BM_DeleteServer(benchmark::State& state) {
  time_with_restore(state, [](const base::AppHandle& app, int count) {
    return server::delete_server(app, make_server(count / 2).id);
  });
}

#define STORE_SIZES(bench) BENCHMARK(bench)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)
STORE_SIZES(BM_BareRead);
STORE_SIZES(BM_BareReadAndParse);
STORE_SIZES(BM_BareReadAndDurableWrite);
STORE_SIZES(BM_ListServers);
STORE_SIZES(BM_GetServer);
STORE_SIZES(BM_AddServer);
STORE_SIZES(BM_AddServerAfterOutsideEdit);
STORE_SIZES(BM_UpdateServer);
STORE_SIZES(BM_MutateServer);
STORE_SIZES(BM_DeleteServer);

}  // namespace

BENCHMARK_MAIN();
