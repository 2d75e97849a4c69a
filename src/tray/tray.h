#pragma once

// The tray icon `main-tray` and its menu. setup_tray creates it with the
// English pair "Show Window" / "Quit" and the grey image. The page sends the
// whole menu's description (TrayMenuData, its labels translated) through the
// command refresh_tray_menu whenever something the menu shows changes, and
// rebuild_menu replaces the menu whole from it. A click on show_window shows
// and focuses the main window, quit starts the shut-down (once), and every
// other item goes to the page as the event tray-action with the item's id.
// Everything here runs on the UI thread, except quit_app (a background task).

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_handle.h"
#include "base/event.h"
#include "base/json_record.h"
#include "base/result.h"
#include "host/app.h"
#include "platform/tray_icon.h"

namespace tray {

inline constexpr std::string_view TRAY_ID = "main-tray";
// A click of a menu item the page carries out: the item's id.
inline constexpr base::Event<std::string> TRAY_ACTION_EVENT{"tray-action"};

// The records of the menu's description: read from the page's JSON only, as
// an object or as an array of the values in declaration order, at any level.
struct FavServer {
  std::string id;
  std::string name;
  // Only the exact "unavailable" changes the entry.
  std::string status;

  static constexpr std::string_view JSON_NAME = "FavServer";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::make_tuple(field("id", &FavServer::id), field("name", &FavServer::name),
                           field("status", &FavServer::status));
  }
};

struct PresetState {
  std::string id;
  std::string name;
  bool active = false;

  static constexpr std::string_view JSON_NAME = "PresetState";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::make_tuple(field("id", &PresetState::id), field("name", &PresetState::name),
                           field("active", &PresetState::active));
  }
};

struct RuleState {
  std::string id;
  std::string name;
  bool enabled = false;

  static constexpr std::string_view JSON_NAME = "RuleState";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::make_tuple(field("id", &RuleState::id), field("name", &RuleState::name),
                           field("enabled", &RuleState::enabled));
  }
};

// The sixteen labels, used as received (control characters and line
// separators written out, as in every label of the menu).
struct TrayI18n {
  std::string show_window;
  std::string connect;
  std::string disconnect;
  std::string server;
  std::string servers;
  std::string mode;
  std::string routing_mode;
  std::string presets;
  std::string rules;
  std::string quit;
  std::string tun;
  std::string proxy;
  std::string global;
  std::string rules_label;
  std::string direct;
  std::string no_server;

  static constexpr std::string_view JSON_NAME = "TrayI18n";
  static constexpr auto json_fields() {
    using base::json::field;
    return std::make_tuple(
        field("showWindow", &TrayI18n::show_window), field("connect", &TrayI18n::connect),
        field("disconnect", &TrayI18n::disconnect), field("server", &TrayI18n::server),
        field("servers", &TrayI18n::servers), field("mode", &TrayI18n::mode),
        field("routingMode", &TrayI18n::routing_mode), field("presets", &TrayI18n::presets),
        field("rules", &TrayI18n::rules), field("quit", &TrayI18n::quit),
        field("tun", &TrayI18n::tun), field("proxy", &TrayI18n::proxy),
        field("global", &TrayI18n::global), field("rulesLabel", &TrayI18n::rules_label),
        field("direct", &TrayI18n::direct), field("noServer", &TrayI18n::no_server));
  }
};

struct TrayMenuData {
  bool connected = false;
  std::optional<std::string> server_name;         // missing or null: absent
  std::optional<std::string> selected_server_id;  // missing or null: absent
  std::vector<FavServer> favorites;
  bool tun_mode = false;
  // "global", "rules" or "direct"; any other text is accepted and matches none.
  std::string routing_mode;
  std::vector<PresetState> presets;
  std::vector<RuleState> rules;
  TrayI18n i18n;

  static constexpr std::string_view JSON_NAME = "TrayMenuData";
  static constexpr auto json_fields() {
    using base::json::field;
    constexpr auto ABSENT = base::json::Missing::Absent;
    return std::make_tuple(
        field("connected", &TrayMenuData::connected),
        field("serverName", &TrayMenuData::server_name, ABSENT),
        field("selectedServerId", &TrayMenuData::selected_server_id, ABSENT),
        field("favorites", &TrayMenuData::favorites), field("tunMode", &TrayMenuData::tun_mode),
        field("routingMode", &TrayMenuData::routing_mode), field("presets", &TrayMenuData::presets),
        field("rules", &TrayMenuData::rules), field("i18n", &TrayMenuData::i18n));
  }
};

// The tray's own state, a managed state registered by setup_tray.
struct TrayState {
  // The `connected` value for which rebuild_menu last set the image.
  std::atomic<bool> last_connected{false};
  // The upstream status last announced was "down".
  std::atomic<bool> upstream_down{false};
  // Set by the first click on quit; later clicks do nothing.
  std::atomic<bool> quit_started{false};
  // What quit runs, as setup_tray was given it.
  std::function<void()> quit;
};

// The menu before the page sends its own: "Show Window", a separator, "Quit".
platform::TrayMenu initial_menu();

// The twelve entries of the menu that `data` describes.
platform::TrayMenu build_menu(const TrayMenuData& data);

// Creates the icon `main-tray` (tooltip "Tessal", the grey image, the initial
// menu), registers it and the TrayState with the application. `quit` runs on
// the first click on quit and should start quit_app in the background. Fails
// with the toolkit's error, and then nothing is shown.
Result<void> setup_tray(host::App& app, std::function<void()> quit);

// Replaces the menu whole from `data`. The image changes only when
// `connected` differs from the last value it was set for: green when
// connected, else grey. Fails with "Tray icon not found", or with the
// toolkit's text of a failed image (the menu is then left alone and the next
// rebuild tries the image again) or menu.
Result<void> rebuild_menu(host::App& app, const TrayMenuData& data);

// Shows the main window and gives it the focus (Show Window, a second start).
void show_main_window(host::App& app);

// What a click on the item `id` does.
void handle_menu_event(host::App& app, const std::string& id, const std::function<void()>& quit);

// The user closed the main window: it hides while the tray icon is shown
// (the tray brings it back); where no tray shows, the program quits as the
// tray's quit does, since nothing could bring the window back.
void close_main_window(host::App& app);

// Quits as a click on quit does (once: a request while a quit is under way
// does nothing more); before setup_tray has run, ends the loop at once. The
// closed window where no tray shows and the end of the user's session quit
// through it. UI thread.
void request_quit(host::App& app);

// The steps of quitting, each given the application handle.
struct QuitSteps {
  // The disconnect flow when a connection runs, so the session is recorded
  // in the statistics and the system proxy, tunnel and engine are given back.
  std::function<void(const base::AppHandle&)> disconnect;
  // Stops the tunnel helper (blocks until it is gone).
  std::function<void(const base::AppHandle&)> stop_tunnel;
  // Whether an engine still runs (starting or running) once the disconnect
  // is done; only then is it stopped.
  std::function<bool(const base::AppHandle&)> engine_running;
  // Stops the engine; "sing-box sidecar is not running" when it was not.
  std::function<Result<void>(const base::AppHandle&)> stop_engine;
  // Puts back the system proxy that a proxy manager still holds.
  std::function<void(const base::AppHandle&)> give_back_proxy;
};

// Quitting, on a background thread: every name lookup of the services ends
// (base::Services::cancel_lookups), then the disconnect, the tunnel helper, the
// engine when one still runs (a failure is logged as "Error stopping sidecar
// on quit: {}"), the system proxy, then the exit with code 0, which happens in
// every case.
void quit_app(host::App& app, const QuitSteps& steps);

}  // namespace tray
