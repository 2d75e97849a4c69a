#include "platform/command_line.h"

namespace platform {

void push_arg(std::string& command_line, std::string_view argument) {
  if (!argument.empty() && argument.find_first_of(" \t\"") == std::string_view::npos) {
    command_line += argument;
    return;
  }
  command_line += '"';
  std::size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes count only in front of a quote: there each must be doubled
    // and the quote itself escaped; elsewhere they stay as they are.
    command_line.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
    command_line += c;
    backslashes = 0;
  }
  // A trailing run sits in front of the closing quote, so it is doubled too.
  command_line.append(2 * backslashes, '\\');
  command_line += '"';
}

std::string windows_command_line(std::string_view program, std::span<const std::string> arguments,
                                 std::string_view raw_tail) {
  std::string line;
  push_arg(line, program);
  for (const std::string& argument : arguments) {
    line += ' ';
    push_arg(line, argument);
  }
  if (!raw_tail.empty()) {
    line += ' ';
    line += raw_tail;
  }
  return line;
}

Result<void> check_child_texts(std::string_view program, std::span<const std::string> arguments,
                               std::string_view raw_tail,
                               std::span<const std::pair<std::string, std::string>> environment) {
  auto holds_nul = [](std::string_view text) { return text.find('\0') != std::string_view::npos; };
  if (holds_nul(program)) return Error{"a program path holds a NUL character"};
  const std::string name(program);
  for (const std::string& argument : arguments) {
    if (holds_nul(argument)) return Error{name + ": an argument holds a NUL character"};
  }
  if (holds_nul(raw_tail)) return Error{name + ": the command tail holds a NUL character"};
  for (const auto& [variable, value] : environment) {
    if (variable.empty() || holds_nul(variable) || holds_nul(value) ||
        variable.find('=') != std::string::npos) {
      return Error{name + ": an environment variable name or value is not usable"};
    }
  }
  return {};
}

}  // namespace platform
