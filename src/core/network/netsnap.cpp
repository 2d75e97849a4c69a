/*
 * Collects the text of three Windows tools and writes it as one debug record. The route table is
 * filtered to its default-route lines, while the DNS and adapter text is only trimmed. A tool that
 * cannot be started leaves its reason in its own section, so the other two still run and the
 * record is still written. The logging entry point checks for the tools before gathering, since
 * gathering itself makes no such check.
 */
#include "core/network/netsnap.h"

#include <chrono>
#include <vector>

#include "base/log.h"
#include "base/unicode.h"
#include "platform/process.h"
#include "platform/windows_tools.h"
#include "runtime/services.h"

namespace core::netsnap {
namespace {

constexpr std::string_view LOG_TARGET = "tessal_lib::core::netsnap";
constexpr std::size_t FALLBACK_LINES = 30;

// The views point into text, so the caller's buffer must outlive them. A final newline adds no
// empty line: "a\n" gives one line, "a\n\nb" gives three.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    // Without a newline end is npos, and substr then takes all that is left.
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::string join(const std::vector<std::string_view>& lines) {
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += '\n';
    text += lines[i];
  }
  return text;
}

// The trimmed standard output of a tool, or `fallback` with the reason it
// could not be started.
std::string tool_text(platform::ToolRunner& tools, const platform::ToolCommand& command,
                      std::string_view fallback) {
  Result<platform::ToolOutput> run = tools.run(command);
  if (!run) {
    std::string text = "(";
    text.append(fallback).append(" failed: ").append(run.error().message).append(")");
    return text;
  }
  // The exit code is not looked at: a tool that ran and failed still yields whatever it printed.
  return std::string(base::unicode::trim_white_space(run->stdout_text));
}

}  // namespace

std::string route_text(std::string_view output) {
  const std::vector<std::string_view> lines = split_lines(output);
  std::vector<std::string_view> kept;
  for (std::string_view line : lines) {
    std::string_view head = line;
    while (!head.empty() && base::unicode::is_ascii_white_space(head.front()))
      head.remove_prefix(1);
    if (!head.starts_with("0.0.0.0") && !head.starts_with("::/0") &&
        !head.starts_with("Network Destination")) {
      continue;
    }
    // Compared with the last kept line, so two equal routes separated only by dropped lines also
    // collapse into one.
    if (!kept.empty() && kept.back() == line) continue;
    kept.push_back(line);
  }
  if (!kept.empty()) return join(kept);
  const std::size_t count = std::min(lines.size(), FALLBACK_LINES);
  return join({lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(count)});
}

Snapshot gather(const base::Services& services) {
  platform::ToolRunner& tools = services.tool_runner();
  Snapshot snapshot;
  Result<platform::ToolOutput> routes = tools.run(platform::windows_tools::route_print());
  snapshot.routes = routes ? route_text(routes->stdout_text)
                           : "(route print failed: " + routes.error().message + ")";
  snapshot.dns_servers =
      tool_text(tools, platform::windows_tools::dns_servers(), "Get-DnsClientServerAddress");
  snapshot.adapters = tool_text(tools, platform::windows_tools::adapters(), "Get-NetAdapter");
  return snapshot;
}

void snapshot(const base::Services& services, std::string_view label) {
  if (!services.tool_runner().has_windows_tools()) {
    base::log::debug(LOG_TARGET, "[netsnap] {}: no network snapshot on this system", label);
    return;
  }
  // The time covers the three tool runs together, not the logging.
  const auto started = services.clock().now();
  const Snapshot taken = gather(services);
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(services.clock().now() - started);
  base::log::write_block(
      base::log::Level::Debug, LOG_TARGET,
      fmt::format("[netsnap] {} ({} ms)\nroutes:\n{}\ndns:\n{}\nadapters:\n{}", label,
                  elapsed.count(), taken.routes, taken.dns_servers, taken.adapters));
}

}  // namespace core::netsnap
