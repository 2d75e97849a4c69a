/*
 * Turns the page's description of the menu into menu items, keeps the tray icon in step with it
 * and decides what a click does. setup_tray has to come first: it registers the icon and the
 * TrayState that rebuild_menu and the quit paths look up afterwards. A click, a closed window
 * without a tray and request_quit meet in the quit branch of handle_menu_event, where one atomic
 * flag lets the shut-down start once. quit_app does the shutting down itself and reads neither the
 * menu nor the TrayState.
 */
#include "tray/tray.h"

#include <exception>

#include <fmt/format.h>

#include "base/log.h"
#include "host/app_config.h"
#include "runtime/runtime.h"
#include "runtime/services.h"
#include "tray/images.h"

namespace tray {
namespace {

constexpr std::string_view LOG_TARGET = "tessal_lib::tray";
constexpr std::string_view EM_DASH = "\u2014";

using Item = platform::TrayMenuItem;

// Every label is one line of the menu: the names in it (servers, presets,
// rules) have their control characters and line separators written out.
std::string one_line(std::string_view label) { return base::log::escape_controls(label); }

Item plain(std::string id, std::string_view label, bool enabled = true) {
  return Item{Item::Kind::Item, std::move(id), one_line(label), enabled, false, {}};
}

Item check(std::string id, std::string_view label, bool enabled, bool checked) {
  return Item{Item::Kind::Check, std::move(id), one_line(label), enabled, checked, {}};
}

Item separator() { return Item{Item::Kind::Separator, "", "", true, false, {}}; }

Item submenu(std::string_view label, std::vector<Item> children) {
  return Item{Item::Kind::Submenu, "", one_line(label), true, false, std::move(children)};
}

}  // namespace

platform::TrayMenu initial_menu() {
  return {plain("show_window", "Show Window"), separator(), plain("quit", "Quit")};
}

platform::TrayMenu build_menu(const TrayMenuData& data) {
  const TrayI18n& text = data.i18n;
  // The comparison is exact: "Rules" gives false, so the presets and rules are greyed and no
  // routing item is ticked.
  const bool rules_mode = data.routing_mode == "rules";

  std::vector<Item> servers;
  for (const FavServer& favorite : data.favorites) {
    // An unavailable favourite can't be clicked but keeps its tick if it is the selected one, so
    // the menu still shows the choice.
    const bool unavailable = favorite.status == "unavailable";
    const bool selected = data.selected_server_id && *data.selected_server_id == favorite.id;
    servers.push_back(check(fmt::format("srv_{}", favorite.id),
                            unavailable ? fmt::format("{}  \u2715", favorite.name) : favorite.name,
                            !unavailable, selected));
  }
  // The disabled placeholder keeps the submenu from being empty. It is a plain item, not a check
  // item, so it never carries a tick.
  if (servers.empty()) servers.push_back(plain("srv_empty", text.no_server, false));

  std::vector<Item> presets;
  for (const PresetState& preset : data.presets) {
    // Outside rules mode the entries are greyed, yet their ticks stay, so the page's settings
    // remain readable.
    presets.push_back(
        check(fmt::format("preset_{}", preset.id), preset.name, rules_mode, preset.active));
  }
  if (presets.empty()) presets.push_back(plain("preset_empty", std::string(EM_DASH), false));

  std::vector<Item> rules;
  for (const RuleState& rule : data.rules) {
    rules.push_back(check(fmt::format("rule_{}", rule.id), rule.name, rules_mode, rule.enabled));
  }
  if (rules.empty()) rules.push_back(plain("rule_empty", std::string(EM_DASH), false));

  // These twelve entries and their order don't depend on the data; only labels, ticks and submenu
  // contents vary. Tests address entries by position, for example 4 for the servers and 9 for the
  // rules.
  return {
      plain("show_window", text.show_window),
      separator(),
      plain("connect_disconnect", data.connected ? text.disconnect : text.connect),
      plain("current_server",
            fmt::format("{}: {}", text.server, data.server_name.value_or(text.no_server)), false),
      submenu(text.servers, std::move(servers)),
      separator(),
      submenu(text.mode, {check("mode_tun", text.tun, true, data.tun_mode),
                          check("mode_proxy", text.proxy, true, !data.tun_mode)}),
      submenu(text.routing_mode,
              {check("routing_global", text.global, true, data.routing_mode == "global"),
               check("routing_rules", text.rules_label, true, rules_mode),
               check("routing_direct", text.direct, true, data.routing_mode == "direct")}),
      submenu(text.presets, std::move(presets)),
      submenu(text.rules, std::move(rules)),
      separator(),
      plain("quit", text.quit),
  };
}

Result<void> setup_tray(host::App& app, std::function<void()> quit) {
  platform::TrayIconOptions options;
  options.id = std::string(TRAY_ID);
  options.tooltip = std::string(host::app_config::PRODUCT_NAME);
  options.image = tray_image(TrayColour::Grey);
  options.menu = initial_menu();
  auto state = std::make_shared<TrayState>();
  // Copied here because the original is moved into the click handler next; request_quit needs its
  // own copy.
  state->quit = quit;
  // The handler keeps a reference to the application, which must therefore outlive the icon's
  // clicks.
  options.on_menu_click = [&app, quit = std::move(quit)](const std::string& id) {
    handle_menu_event(app, id, quit);
  };
  auto icon = app.desktop().create_tray(std::move(options));
  // Returning before anything is registered leaves no TrayState behind, so a later request_quit
  // exits directly.
  if (!icon) return icon.error();
  app.handle().states().manage(std::move(state));
  app.add_tray(std::string(TRAY_ID), std::move(*icon));
  return {};
}

Result<void> rebuild_menu(host::App& app, const TrayMenuData& data) {
  platform::TrayIcon* icon = app.tray(TRAY_ID);
  if (icon == nullptr) return Error{"Tray icon not found"};
  auto state = app.handle().state<TrayState>();
  if (!state) return state.error();
  // last_connected starts false, which matches the grey image of setup_tray, so a first
  // description that is not connected sets no image.
  if (data.connected != (*state)->last_connected.load()) {
    // Connected shows the upstream's colour: an upstream announced down
    // before the page's menu came stays red.
    const TrayColour colour = !data.connected                  ? TrayColour::Grey
                              : (*state)->upstream_down.load() ? TrayColour::Red
                                                               : TrayColour::Green;
    // The image goes before the menu, and last_connected is stored only after success. A failure
    // thus leaves the difference standing for the next call.
    auto image = icon->set_image(tray_image(colour));
    if (!image) return image.error();
    (*state)->last_connected = data.connected;
  }
  return icon->set_menu(build_menu(data));
}

void show_main_window(host::App& app) {
  if (platform::WebWindow* window = app.window(host::app_config::MAIN_WINDOW)) {
    window->show();
    window->focus();
  }
}

void handle_menu_event(host::App& app, const std::string& id, const std::function<void()>& quit) {
  if (id == "show_window") {
    show_main_window(app);
    return;
  }
  if (id == "quit") {
    auto state = app.handle().state<TrayState>();
    // exchange returns the old value: the first click reads false and goes on, later ones read
    // true and stop. Without a registered state the guard is skipped and quit runs.
    if (state && (*state)->quit_started.exchange(true)) {
      base::log::info(LOG_TARGET, "[tray] quit already in progress");
      return;
    }
    quit();
    return;
  }
  // The id is passed on unchecked, even an empty one; a failed delivery is logged and otherwise
  // ignored.
  if (auto emitted = app.handle().emit(TRAY_ACTION_EVENT, id); !emitted) {
    base::log::debug(LOG_TARGET, "[tray] tray-action not delivered: {}", emitted.error().message);
  }
}

void close_main_window(host::App& app) {
  platform::TrayIcon* icon = app.tray(TRAY_ID);
  // A registered icon is not enough. If it isn't shown, hiding the window would leave the user no
  // way back to it.
  if (icon != nullptr && icon->shown()) {
    if (platform::WebWindow* window = app.window(host::app_config::MAIN_WINDOW)) window->hide();
    return;
  }
  if (app.handle().state<TrayState>()) {
    base::log::info(LOG_TARGET, "[tray] no tray icon is shown: closing the window quits");
  }
  request_quit(app);
}

void request_quit(host::App& app) {
  auto state = app.handle().state<TrayState>();
  // An empty function counts as no function, since calling it would throw std::bad_function_call.
  if (!state || !(*state)->quit) {
    app.exit(0);
    return;
  }
  // Going through the click handler makes this request share quit_started with the menu's quit.
  handle_menu_event(app, "quit", (*state)->quit);
}

void quit_app(host::App& app, const QuitSteps& steps) {
  const base::AppHandle& handle = app.handle();
  // Nothing from here on needs a name, and nothing may wait for one: a
  // connect under way gives up at its next step instead of after its
  // lookups, and background lookups end now.
  if (handle.shared_services()) handle.services().cancel_lookups();
  // A step that throws is logged and skipped: the exit must come in any case.
  auto step = [](std::string_view name, auto&& run) {
    // The catch also covers a member of QuitSteps that was left unset, because calling it throws
    // std::bad_function_call.
    try {
      run();
    } catch (...) {
      base::log::error(LOG_TARGET, "[tray] quit: {} failed: {}", name,
                       base::runtime::describe(std::current_exception()));
    }
  };
  // The disconnect comes first, while the tunnel and the engine have not yet been stopped by the
  // steps below; those then deal with what it left.
  step("disconnect", [&] { steps.disconnect(handle); });
  step("tunnel stop", [&] { steps.stop_tunnel(handle); });
  step("engine stop", [&] {
    // The disconnect has normally stopped it already.
    if (!steps.engine_running(handle)) return;
    // A returned error is a warning here, while a thrown one goes to the error log of `step`;
    // neither keeps the proxy step from running.
    if (Result<void> stopped = steps.stop_engine(handle); !stopped) {
      base::log::warn(LOG_TARGET, "Error stopping sidecar on quit: {}", stopped.error().message);
    }
  });
  step("system proxy", [&] { steps.give_back_proxy(handle); });
  app.exit(0);
}

}  // namespace tray
