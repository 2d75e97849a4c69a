#pragma once

// Windows command lines: one UTF-8 text that the child splits back into its
// arguments. Portable, so the quoting is tested on every system; the Windows
// backend of platform/process.h builds every spawn's command line here, and
// both backends check a child's texts here.

#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"

namespace platform {

// Appends `argument` to `command_line` as one token, quoted the way the
// Microsoft C runtime (and CommandLineToArgvW) reads it back: a non-empty
// argument without space, tab or double quote goes in verbatim; any other is
// wrapped in double quotes, with 2n+1 backslashes before an inner quote that
// follows n of them and 2n before the closing quote for a trailing run of n.
void push_arg(std::string& command_line, std::string_view argument);

// The program and every argument through push_arg, separated by one space,
// then `raw_tail` after one more space exactly as given when it is not empty.
// The raw tail is for cmd.exe, whose own parser does not follow the C runtime
// rules: its command text must reach it unquoted.
std::string windows_command_line(std::string_view program, std::span<const std::string> arguments,
                                 std::string_view raw_tail = {});

// Whether a child's program, arguments, raw tail and environment can be handed
// to the system as they are: no NUL anywhere (it would cut the text short),
// environment names non-empty and without '='. The error names the program.
Result<void> check_child_texts(std::string_view program, std::span<const std::string> arguments,
                               std::string_view raw_tail,
                               std::span<const std::pair<std::string, std::string>> environment);

}  // namespace platform
