/*
 * Holds the command names as compile-time string views, so that code naming a command can share
 * one spelling. Each constant is the upper-case form of its text, a match the compiler does not
 * check. The views refer to string literals, which last as long as the program, so a CommandRow or
 * a Call can hold one without copying it. A row's name also goes into the error text and log line
 * of a call that throws, so changing a text here changes those too.
 */
#pragma once

// The names of the 57 commands the page can call, in the order the command
// table registers them. Compared byte for byte.

#include <string_view>

namespace lib::command_names {

// In a row whose body throws, this name gives an error that starts with "command start_sidecar
// failed: ".
inline constexpr std::string_view START_SIDECAR = "start_sidecar";
inline constexpr std::string_view STOP_SIDECAR = "stop_sidecar";
inline constexpr std::string_view RESTART_SIDECAR = "restart_sidecar";
inline constexpr std::string_view SIDECAR_STATUS = "sidecar_status";
inline constexpr std::string_view VERIFY_SIDECAR_INTEGRITY = "verify_sidecar_integrity";
inline constexpr std::string_view CHECK_TUN_CAPABILITY = "check_tun_capability";
inline constexpr std::string_view ENSURE_TUN_CAPABILITY = "ensure_tun_capability";
inline constexpr std::string_view GET_CONFIG = "get_config";
// The settings sent with this command are read by SettingsRecord, which compares them with the
// stored ones and judges only a port or address that changed.
inline constexpr std::string_view UPDATE_CONFIG = "update_config";
inline constexpr std::string_view LIST_SUBSCRIPTIONS = "list_subscriptions";
// This text is also the start of add_subscription_with_fetch, so a comparison by prefix would
// confuse the two; the whole text must match.
inline constexpr std::string_view ADD_SUBSCRIPTION = "add_subscription";
inline constexpr std::string_view UPDATE_SUBSCRIPTION = "update_subscription";
inline constexpr std::string_view DELETE_SUBSCRIPTION = "delete_subscription";
inline constexpr std::string_view LIST_SERVERS = "list_servers";
inline constexpr std::string_view ADD_SERVER = "add_server";
inline constexpr std::string_view UPDATE_SERVER = "update_server";
inline constexpr std::string_view DELETE_SERVER = "delete_server";
inline constexpr std::string_view FETCH_SUBSCRIPTION = "fetch_subscription";
inline constexpr std::string_view ADD_SUBSCRIPTION_WITH_FETCH = "add_subscription_with_fetch";
inline constexpr std::string_view PING_SERVER = "ping_server";
inline constexpr std::string_view URL_TEST_SERVER = "url_test_server";
inline constexpr std::string_view TEST_ALL_SERVERS = "test_all_servers";
inline constexpr std::string_view AUTO_SELECT_SERVER = "auto_select_server";
// Begins with the whole of add_server, a different command; only the tail tells them apart.
inline constexpr std::string_view ADD_SERVER_MANUAL = "add_server_manual";
inline constexpr std::string_view TOGGLE_FAVORITE = "toggle_favorite";
inline constexpr std::string_view REORDER_FAVORITES = "reorder_favorites";
inline constexpr std::string_view SET_SYSTEM_PROXY = "set_system_proxy";
inline constexpr std::string_view CLEAR_SYSTEM_PROXY = "clear_system_proxy";
inline constexpr std::string_view CHECK_PORT_AVAILABLE = "check_port_available";
inline constexpr std::string_view CHECK_PROXY_CONFLICT = "check_proxy_conflict";
inline constexpr std::string_view CONNECT = "connect";
// Contains the text connect, so a search inside names would take one command for the other.
inline constexpr std::string_view DISCONNECT = "disconnect";
inline constexpr std::string_view GET_CONNECTION_STATE = "get_connection_state";
inline constexpr std::string_view GET_TRAFFIC_STATS = "get_traffic_stats";
inline constexpr std::string_view GET_ACTIVE_PORTS = "get_active_ports";
// The reply is a BuildInfo: seven texts, without the build profile or the debug flag.
inline constexpr std::string_view GET_BUILD_INFO = "get_build_info";
inline constexpr std::string_view RELOAD_CONFIG = "reload_config";
inline constexpr std::string_view SWITCH_SERVER = "switch_server";
inline constexpr std::string_view GET_LOGS = "get_logs";
inline constexpr std::string_view CLEAR_LOGS = "clear_logs";
inline constexpr std::string_view EXPORT_LOGS = "export_logs";
inline constexpr std::string_view GET_CUMULATIVE_STATS = "get_cumulative_stats";
inline constexpr std::string_view RESET_STATS = "reset_stats";
inline constexpr std::string_view LIST_ROUTING_RULES = "list_routing_rules";
inline constexpr std::string_view ADD_ROUTING_RULE = "add_routing_rule";
inline constexpr std::string_view UPDATE_ROUTING_RULE = "update_routing_rule";
inline constexpr std::string_view DELETE_ROUTING_RULE = "delete_routing_rule";
inline constexpr std::string_view REORDER_ROUTING_RULES = "reorder_routing_rules";
inline constexpr std::string_view GET_PRESET_RULESETS = "get_preset_rulesets";
inline constexpr std::string_view APPLY_PRESET_RULESET = "apply_preset_ruleset";
inline constexpr std::string_view ACTIVATE_PRESET = "activate_preset";
inline constexpr std::string_view DEACTIVATE_PRESET = "deactivate_preset";
inline constexpr std::string_view DEACTIVATE_ALL_PRESETS_AND_RULES =
    "deactivate_all_presets_and_rules";
inline constexpr std::string_view RUN_DIAGNOSTICS = "run_diagnostics";
inline constexpr std::string_view GET_MEMORY_STATS = "get_memory_stats";
inline constexpr std::string_view REFRESH_TRAY_MENU = "refresh_tray_menu";
// The last of the 57: adding or removing a constant changes the count given at the top.
inline constexpr std::string_view CHECK_FOR_UPDATES = "check_for_updates";

}  // namespace lib::command_names
