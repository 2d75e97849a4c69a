/*
 * Runs the real application over a fake desktop and puts a small blocking HTTP server on a
 * loopback port in front of it. One thread accepts connections, and each connection gets a
 * detached thread that reads a single request. Page messages, closes and tray clicks are posted to
 * the desktop's UI thread, and the connection thread waits for them. Events travel the other way:
 * a page sink writes each one to the sockets kept as open streams. When the application's loop
 * ends, run() stops accepting and waits until the connection threads have let go of the host's
 * state.
 */
#include "testing/test_host/test_host.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <iostream>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#ifndef _WIN32
#include <sys/socket.h>
#endif

#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>
#include <asio/write.hpp>

#include "base/form_urlencoded.h"
#include "base/json.h"
#include "base/json_writer.h"
#include "base/utf16.h"
#include "commands/connection_flow/engine_ops.h"
#include "host/app_config.h"
#include "host/embedded_assets.h"
#include "host/page_server.h"
#include "lib/application.h"
#include "platform/random.h"
#include "platform/session_end.h"
#include "testing/fake_desktop.h"
#include "testing/flow_ports.h"
#include "testing/standin.h"
#include "testing/test_app.h"
#include "testing/test_host/test_host.h"
#include "tray/images.h"

namespace {

using asio::ip::tcp;

// Records each address and reports success, so nothing is launched. The mutex is there because the
// connection thread that answers /__test/opener reads the list while another thread may be adding
// to it.
struct RecordingOpener : platform::Opener {
  std::mutex mutex;
  std::vector<std::string> opened;
  Result<void> open_url(const std::string& url) override {
    std::lock_guard lock(mutex);
    opened.push_back(url);
    return {};
  }
};

// The login entry as a flag. A test can set the flag behind the page's back
// and make the next changes fail with a text of its choice.
struct MemoryAutostart : platform::Autostart {
  // Guards both fields below. handle_api() takes it from outside to read and set them, so
  // enable(), disable() and is_enabled() must not be called with it held.
  std::mutex mutex;
  bool enabled = false;
  // While this is not empty, enable() and disable() fail with it; is_enabled() still answers.
  std::string failure;

  Result<void> enable() override { return change(true); }
  Result<void> disable() override { return change(false); }
  Result<bool> is_enabled() override {
    std::lock_guard lock(mutex);
    return enabled;
  }

 private:
  Result<void> change(bool value) {
    std::lock_guard lock(mutex);
    // Tested before the assignment, so a change that fails leaves the flag as it was.
    if (!failure.empty()) return Error{failure};
    enabled = value;
    return {};
  }
};

// One parsed request. The target is kept as sent; path and query are its parts before and after
// the first '?', without percent-decoding: "/__test/tray?token=ab" gives "/__test/tray" and
// "token=ab".
struct Request {
  std::string method;
  std::string path;
  std::string query;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Ignores case, as HTTP header names require. The first match wins, and a missing header can't
  // be told from an empty one.
  std::string header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (key.size() == name.size() &&
          std::equal(key.begin(), key.end(), name.begin(),
                     [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
        return value;
      }
    }
    return {};
  }
};

// An answer before it goes on the wire. An entry named exactly Content-Type in headers takes the
// place of content_type; send() adds the length, cache and connection headers itself.
struct Response {
  int status = 200;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

std::string reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

// Writes head and body in one go. A write error is dropped, so callers can't tell whether the
// response arrived.
void send(tcp::socket& socket, const Response& response) {
  std::string head =
      "HTTP/1.1 " + std::to_string(response.status) + " " + reason(response.status) + "\r\n";
  bool has_type = false;
  for (const auto& [name, value] : response.headers) {
    has_type = has_type || name == "Content-Type";
    head += name + ": " + value + "\r\n";
  }
  if (!has_type) head += "Content-Type: " + response.content_type + "\r\n";
  head += "Content-Length: " + std::to_string(response.body.size()) +
          "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
  asio::error_code error;
  asio::write(socket,
              std::vector<asio::const_buffer>{asio::buffer(head), asio::buffer(response.body)},
              error);
}

Response json_response(const base::json::Value& value, int status = 200) {
  return {status, "application/json", {}, base::json::to_compact(value)};
}

// Names an icon by comparing its pixels with those the tray code makes for each colour, so tests
// need no image data of their own.
std::string image_name(const platform::RgbaImage& image) {
  for (auto [colour, name] :
       {std::pair{tray::TrayColour::Grey, "grey"}, std::pair{tray::TrayColour::Green, "green"},
        std::pair{tray::TrayColour::Red, "red"}}) {
    if (tray::tray_image(colour).rgba == image.rgba) return name;
  }
  return "other";
}

base::json::Value menu_json(const platform::TrayMenu& menu) {
  base::json::Value items = base::json::Value::array();
  for (const platform::TrayMenuItem& item : menu) {
    // Indexed by the item's kind, so the order here must match the enumerators of
    // TrayMenuItem::Kind, and a kind added there needs a name here.
    static constexpr const char* KINDS[] = {"item", "check", "separator", "submenu"};
    base::json::Value entry = {{"kind", KINDS[static_cast<int>(item.kind)]},
                               {"id", item.id},
                               {"label", item.label},
                               {"enabled", item.enabled},
                               {"checked", item.checked}};
    if (item.kind == platform::TrayMenuItem::Kind::Submenu) {
      // Recurses, so nested submenus come out as nested arrays; other kinds have no "children" key
      // at all.
      entry["children"] = menu_json(item.children);
    }
    items.push_back(std::move(entry));
  }
  return items;
}

// Changes the platform in place and returns the same reference, which lets the constructor do this
// inside its initialiser list, before the services are built on it. An empty path leaves the
// platform's own proxy settings.
testing_support::TestPlatform& with_standin(testing_support::TestPlatform& platform,
                                            const std::filesystem::path& system_proxy_file) {
  platform.shipped_files = testing_support::standin_shipped_files();
  if (!system_proxy_file.empty()) {
    platform.proxy_settings =
        std::make_shared<testing_support::ScratchInternetSettings>(system_proxy_file);
  }
  return platform;
}

// The program's watch of the session's end, or none.
decltype(lib::ApplicationOptions::watch_session_end) session_watch(bool wanted) {
  if (!wanted) return nullptr;
  return platform::watch_session_end;
}

// A REG_SZ value's text without its terminating NUL.
std::string sz_text(const platform::SettingValue& value) {
  // The stored bytes are UTF-16LE. The loop after this takes off every trailing NUL, and a value
  // stored without one passes unchanged.
  std::string text = base::utf16::decode_le_lossy(value.data);
  while (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

// Owns the application, its fakes and the server. Members are initialised in the order of their
// declarations, and that order matters: services_ is built from runtime_, network_ and platform_,
// and application_ from the fakes and services_. Two mutexes split the shared state:
// serving_mutex_ covers the connections being served and the stop flag, streams_mutex_ the event
// streams.
class TestHostImpl {
 public:
  // The acceptor listens as soon as it is built, so a client may connect before run(); it then
  // waits in the system's queue until accept_loop() starts.
  explicit TestHostImpl(testing_support::TestHost::Options options)
      : data_dir_(std::move(options.data_dir)),
        services_(testing_support::make_loopback_services(
            runtime_, network_, with_standin(platform_, options.system_proxy_file), nullptr,
            std::move(options.ip_echo_urls))),
        application_({.desktop = desktop_,
                      .opener = opener_,
                      .autostart = autostart_,
                      .data_dir = [dir = data_dir_] { return Result<std::filesystem::path>(dir); },
                      .services = services_,
                      .watch_session_end = session_watch(options.watch_session_end)}),
        acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    std::array<std::byte, 16> random{};
    (void)platform::random_bytes(random);
    static constexpr char HEX[] = "0123456789abcdef";
    for (std::byte value : random) {
      // Two digits a byte, high half first: 0xA7 gives "a7", so 16 bytes make a token of 32
      // characters.
      token_ += HEX[std::to_integer<int>(value) >> 4];
      token_ += HEX[std::to_integer<int>(value) & 15];
    }
    // Binding to port 0 let the system choose, so the number can only be read back from the bound
    // acceptor. The origin, the Host check and the wake-up connection in stop_serving() all depend
    // on it.
    port_ = acceptor_.local_endpoint().port();
    origin_ = "http://127.0.0.1:" + std::to_string(port_);
    // The engine's controller on the port asked for, else on a port of this
    // host's, not the program's 9090, where every host running beside would
    // start theirs.
    if (auto ops = application_.handle().state<commands::connection_flow::EngineOps>()) {
      testing_support::prefer_controller_port(
          **ops, options.controller_port != 0 ? options.controller_port
                                              : testing_support::free_loopback_ports(1)[0]);
    }
    application_.events().add_page_sink(
        [this](std::string_view event, std::string_view payload) { broadcast(event, payload); });
  }

  // Serves until the application's loop ends (a quit, a signal); by the
  // return no thread of this host's is left using it.
  int run() {
    // Accepting needs a thread of its own because application_.run() keeps this one until the
    // quit. stop_serving() waits for every connection thread, so a call still without its reply
    // can delay the return by up to its limit of 60 seconds.
    std::thread accepting([this] { accept_loop(); });
    const int code = application_.run();
    stop_serving(accepting);
    return code;
  }

  const std::string& origin() const { return origin_; }
  const std::string& token() const { return token_; }
  void quit(int code) { desktop_.quit(code); }

 private:
  void accept_loop() {
    while (true) {
      // Shared, because an event stream's socket stays in streams_ after its serving thread has
      // ended.
      auto socket = std::make_shared<tcp::socket>(io_);
      asio::error_code error;
      acceptor_.accept(*socket, error);
      std::lock_guard lock(serving_mutex_);
      // Tested under the lock and before the socket is registered: once stopping_ is set nothing
      // more enters serving_, and the connection that woke the accept is dropped here.
      if (stopping_) return;
      if (error) continue;
      // Registered before its thread starts, so there is no moment at which a running connection
      // is unknown to stop_serving().
      serving_.insert(socket.get());
      std::thread([this, socket]() mutable {
        serve_connection(socket);
        // Let go of the socket before saying so: once told, the host may go,
        // and the I/O context with it.
        std::lock_guard done(serving_mutex_);
        // The pointer leaves the set before the socket can be destroyed, both under the lock, so
        // stop_serving() never finds a dead one.
        serving_.erase(socket.get());
        socket.reset();
        // The lock is still held, so the waiter can't go on, and the host can't be destroyed,
        // before this call on served_ is over.
        served_.notify_all();
      }).detach();
    }
  }

  // Ends the accept loop (a connection of its own wakes its wait) and waits
  // for the connections being served, whose reads are ended first.
  void stop_serving(std::thread& accepting) {
    {
      std::lock_guard lock(serving_mutex_);
      // Set before the connection below is made, so that the accept it wakes finds the flag.
      stopping_ = true;
    }
    asio::io_context own;
    tcp::socket knock(own);
    asio::error_code ignored;
    knock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ignored);
    // Joined without the lock: accept_loop() takes it to read stopping_, and holding it here would
    // deadlock.
    accepting.join();
    std::unique_lock lock(serving_mutex_);
    // After the join nothing can be added to the set, and the lock keeps each socket alive while
    // its descriptor is shut down.
    for (tcp::socket* socket : serving_) {
      // The descriptor only: the socket object is its serving thread's.
#ifdef _WIN32
      ::shutdown(socket->native_handle(), SD_BOTH);
#else
      ::shutdown(socket->native_handle(), SHUT_RDWR);
#endif
    }
    // The wait gives up the lock, which each serving thread needs to take itself out of the set.
    // Event streams don't hold this up, as their threads end once the stream is registered.
    served_.wait(lock, [this] { return serving_.empty(); });
  }

  // Reads one request and answers it in a fixed order: Host check, page, token check, events, API.
  // A request that breaks off or is too large gets no response; the socket just closes when its
  // last reference goes.
  void serve_connection(const std::shared_ptr<tcp::socket>& socket) {
    asio::streambuf buffer;
    asio::error_code error;
    // The read may go past the blank line. head_size counts up to its end, and what follows stays
    // in the buffer as the start of the body.
    const std::size_t head_size = asio::read_until(*socket, buffer, "\r\n\r\n", error);
    if (error) return;
    std::string head(asio::buffers_begin(buffer.data()),
                     asio::buffers_begin(buffer.data()) + static_cast<std::ptrdiff_t>(head_size));
    buffer.consume(head_size);
    Request request;
    std::istringstream lines(head);
    std::string line;
    std::getline(lines, line);
    std::istringstream first(line);
    first >> request.method >> request.target;
    // getline() leaves the '\r' of each line ending, so the blank line that closes the head reads
    // as "\r".
    while (std::getline(lines, line) && line != "\r") {
      const std::size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
      while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.pop_back();
      request.headers.emplace_back(line.substr(0, colon), value);
    }
    const std::size_t query = request.target.find('?');
    // Without a '?' the position is npos, and substr() then takes the whole target.
    request.path = request.target.substr(0, query);
    if (query != std::string::npos) request.query = request.target.substr(query + 1);
    // A missing or non-numeric length gives 0, and the resize below then empties the body.
    const std::size_t length = std::strtoul(request.header("Content-Length").c_str(), nullptr, 10);
    // The limit is 1,048,576 bytes, tested before a buffer of the client's chosen size is
    // allocated.
    if (length > (1u << 20)) return;
    request.body.assign(asio::buffers_begin(buffer.data()), asio::buffers_end(buffer.data()));
    if (request.body.size() < length) {
      // With a length of 100 and 30 bytes already buffered, this reads exactly 70 more; a client
      // that closes early makes the read fail.
      std::string rest(length - request.body.size(), '\0');
      asio::read(*socket, asio::buffer(rest), error);
      if (error) return;
      request.body += rest;
    }
    // Cuts off bytes that arrived beyond the stated length.
    request.body.resize(std::min(request.body.size(), length));

    // Only this host's own address, so no other site's page can reach it by
    // a DNS name that points here.
    if (request.header("Host") != "127.0.0.1:" + std::to_string(port_)) {
      send(*socket, {403, "text/plain", {}, "wrong host"});
      return;
    }
    // Whatever is not under /__ belongs to the page and is served without a token, whatever the
    // method. The page server gets the whole target, query included.
    if (request.path.rfind("/__", 0) != 0) {
      host::page_server::PageResponse page =
          host::page_server::serve(host::embedded_page::assets(), request.target, origin_);
      send(*socket, {page.status, page.content_type, page.headers, page.body});
      return;
    }
    if (!authorised(request)) {
      send(*socket, {403, "text/plain", {}, "missing or wrong token"});
      return;
    }
    if (request.path == "/__tessal/events") {
      stream_events(socket);
      return;
    }
    send(*socket, handle_api(request));
  }

  // The query is looked at only when the header is missing or empty, since an EventSource can't
  // set headers; if it names several tokens, the last one counts.
  bool authorised(const Request& request) const {
    std::string given = request.header("X-Tessal-Token");
    if (given.empty()) {
      for (const auto& [name, value] : base::form_urlencoded::parse(request.query)) {
        if (name == "token") given = value;
      }
    }
    // Equal lengths are needed first, because the loop indexes both strings by the same counter.
    if (given.size() != token_.size()) return false;
    unsigned char difference = 0;
    // Goes through every character even after a mismatch, so the time taken doesn't show how many
    // matched.
    for (std::size_t i = 0; i < given.size(); ++i) difference |= given[i] ^ token_[i];
    return difference == 0;
  }

  // Runs `task` on the UI thread and waits for it.
  void on_ui_and_wait(std::function<void()> task) {
    // Shared with the task, so the promise still exists if the task runs only after the 30-second
    // wait has ended.
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    desktop_.post([task = std::move(task), done] {
      task();
      done->set_value();
    });
    finished.wait_for(std::chrono::seconds(30));
  }

  // Runs on the connection's thread. A path asked for with the wrong method falls through to the
  // 404 at the end, but anything that gets as far as the body parse must carry a JSON object or
  // nothing: an unknown path with a body of "[]" gets 400, not 404.
  Response handle_api(const Request& request) {
    if (request.path == "/__tessal/call" && request.method == "POST") {
      // Shared with the callback, which may still answer after this thread has stopped waiting.
      auto reply = std::make_shared<std::promise<std::string>>();
      auto answer = reply->get_future();
      // Calls reach the command table on the UI thread, as in the window: spot
      // commands (the tray's rebuild among them) run there.
      desktop_.post([this, body = request.body, reply] {
        application_.handle_page_message(
            body, [reply](std::string text) { reply->set_value(std::move(text)); });
      });
      if (answer.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        return {500, "text/plain", {}, "no reply within 60 s"};
      }
      return {200, "application/json", {}, answer.get()};
    }
    if (request.path == "/__tessal/bridge.js") {
      return {200, "text/javascript", {}, std::string(host::embedded_bridge::BRIDGE_JS)};
    }
    if (request.path == "/__test/window") {
      testing_support::FakeWindow* window = desktop_.window();
      // No window is an ordinary answer, JSON null with status 200, and the tray endpoint does the
      // same.
      if (window == nullptr) return json_response(nullptr);
      const platform::WindowOptions& options = window->options();
      return json_response({{"label", options.label},
                            {"title", options.title},
                            {"width", options.width},
                            {"height", options.height},
                            {"min_width", options.min_width},
                            {"min_height", options.min_height},
                            {"start_url", options.start_url},
                            {"visible", window->is_visible()},
                            {"focus_count", window->focus_count()}});
    }
    if (request.path == "/__test/window/close" && request.method == "POST") {
      on_ui_and_wait([this] {
        // Looked up on the UI thread when the task runs; without a window the request does nothing
        // and still gets null.
        if (desktop_.window() != nullptr) desktop_.window()->request_close();
      });
      return json_response(nullptr);
    }
    if (request.path == "/__test/tray") {
      testing_support::FakeTray* tray = desktop_.tray();
      if (tray == nullptr) return json_response(nullptr);
      return json_response({{"id", tray->id()},
                            {"tooltip", tray->tooltip()},
                            {"image", image_name(tray->image())},
                            {"menu", menu_json(tray->menu())}});
    }
    auto body = base::json::parse(request.body.empty() ? "{}" : request.body);
    if (!body || !body->is_object()) return {400, "text/plain", {}, "the body must be an object"};
    if (request.path == "/__test/tray/click" && request.method == "POST") {
      const std::string id = body->value("id", "");
      on_ui_and_wait([this, id] {
        if (desktop_.tray() != nullptr) desktop_.tray()->click(id);
      });
      return json_response(nullptr);
    }
    if (request.path == "/__test/system-proxy") return system_proxy();
    if (request.path == "/__test/opener") {
      std::lock_guard lock(opener_.mutex);
      return json_response({{"opened", opener_.opened}});
    }
    if (request.path == "/__test/autostart") {
      std::lock_guard lock(autostart_.mutex);
      if (request.method == "POST") {
        // A key left out keeps its present value, so {"failure": "x"} leaves enabled alone.
        autostart_.enabled = body->value("enabled", autostart_.enabled);
        autostart_.failure = body->value("failure", autostart_.failure);
      }
      return json_response({{"enabled", autostart_.enabled}});
    }
    if (request.path == "/__test/emit" && request.method == "POST") {
      const std::string event = body->value("event", "");
      const base::json::Value payload = body->value("payload", base::json::Value());
      Result<void> emitted = application_.handle().emit(event, payload);
      if (!emitted) return {400, "text/plain", {}, emitted.error().message};
      return json_response(nullptr);
    }
    return {404, "text/plain", {}, "unknown test endpoint"};
  }

  // The system proxy values as the core left them in its scratch store: the
  // switch, the server list and the bypass list (null where absent).
  Response system_proxy() {
    auto key = platform_.proxy_settings->store().open(platform::KeyAccess::Read);
    if (!key) return {500, "text/plain", {}, key.error().message};
    base::json::Value values = base::json::Value::object();
    for (const char* name : {"ProxyEnable", "ProxyServer", "ProxyOverride"}) {
      auto value = (*key)->read(name);
      if (!value) return {500, "text/plain", {}, value.error().message};
      if (!*value) {
        values[name] = nullptr;
      } else if ((*value)->type == platform::SettingType::Dword && (*value)->data.size() == 4) {
        const auto& data = (*value)->data;
        std::uint64_t number = 0;
        // Joins the little-endian bytes from the last one down: 01 00 00 00 gives 1, and 00 01 00
        // 00 gives 256.
        for (std::size_t i = 4; i-- > 0;) number = (number << 8) | data[i];
        values[name] = number;
      } else {
        // Everything else is shown as text, a Dword whose data is not four bytes long included.
        values[name] = sz_text(**value);
      }
    }
    return json_response(values);
  }

  void stream_events(const std::shared_ptr<tcp::socket>& socket) {
    // There is no Content-Length because the stream has no known end. The line that starts with a
    // colon is a comment in the event-stream format, which clients skip.
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
        "Connection: keep-alive\r\n\r\n: connected\n\n";
    asio::error_code error;
    asio::write(*socket, asio::buffer(head), error);
    if (error) return;
    // Registered only once the head is out, so broadcast() can't write an event ahead of it.
    // Events from before this point are not sent again.
    std::lock_guard lock(streams_mutex_);
    streams_.push_back(socket);
  }

  // Sends one event to every open stream. The name is quoted here, but the payload goes in as it
  // is, so it must already be JSON on a single line: event "a" with payload 1 becomes data:
  // {"event":"a","payload":1} and a blank line.
  void broadcast(std::string_view event, std::string_view payload) {
    std::string data = "data: {\"event\":";
    base::json::append_quoted(data, event);
    data += ",\"payload\":";
    data += payload;
    data += "}\n\n";
    // Held over all the writes, so events sent from different threads can't mix on a socket and
    // reach every stream in the same order.
    std::lock_guard lock(streams_mutex_);
    for (auto it = streams_.begin(); it != streams_.end();) {
      asio::error_code error;
      asio::write(**it, asio::buffer(data), error);
      // A client that has gone is noticed by a failed write, and its stream is dropped then.
      it = error ? streams_.erase(it) : std::next(it);
    }
  }

  // Declared first, so it dies last (as in the program): the application holds
  // the services over it, and the loopback network's resolver thread still
  // posts its last answers into it as it goes.
  base::runtime::Runtime runtime_;
  std::filesystem::path data_dir_;
  testing_support::FakeDesktop desktop_;
  RecordingOpener opener_;
  MemoryAutostart autostart_;
  // Downloads and lookups stay on the loopback network.
  testing_support::LoopbackNetwork network_;
  // Connects start the sing-box stand-in as the engine.
  testing_support::TestPlatform platform_;
  std::shared_ptr<const base::Services> services_;
  lib::Application application_;
  // Serves only as the context the sockets are made on, since all reads and writes here block. It
  // is declared before acceptor_ and streams_, so their sockets are destroyed before it.
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::string origin_;
  std::string token_;
  std::mutex streams_mutex_;
  std::list<std::shared_ptr<tcp::socket>> streams_;
  // The connections being served, each on a thread of its own.
  std::mutex serving_mutex_;
  std::condition_variable served_;
  // Plain pointers, each kept alive by its serving thread until that thread erases it. Guarded by
  // serving_mutex_, as is stopping_.
  std::set<tcp::socket*> serving_;
  bool stopping_ = false;
};

}  // namespace

namespace testing_support {

// Gives the class from the unnamed namespace the nested name that the header declares, so the
// header shows none of its parts.
struct TestHost::Impl : TestHostImpl {
  using TestHostImpl::TestHostImpl;
};

TestHost::TestHost(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

TestHost::TestHost(std::filesystem::path data_dir, std::vector<std::string> ip_echo_urls)
    : TestHost(Options{.data_dir = std::move(data_dir), .ip_echo_urls = std::move(ip_echo_urls)}) {}

// Defined here because unique_ptr needs the complete Impl to destroy it.
TestHost::~TestHost() = default;

int TestHost::run() { return impl_->run(); }
const std::string& TestHost::origin() const { return impl_->origin(); }
const std::string& TestHost::token() const { return impl_->token(); }
void TestHost::quit(int code) { impl_->quit(code); }

}  // namespace testing_support
