#!/usr/bin/env python3
"""Tests of the Windows tree's narrow-path guard (cmake/TessalNarrowPathGuard.cmake).

Every way of making a std::filesystem::path from narrow text, or narrow text
from a path, must stop the compile with the guard's reason, also when the
library's own templates make it; string literals, constant arrays and the wide
and UTF-8 forms must compile. The forms are compiled, each in a function and
on a line of its own, with the tree's compiler against the guard's copy of
<bits/fs_path.h>. A const char array is allowed (it may be a literal), and its
text outside ASCII is refused at run time: given the tree's runner of Windows
programs (wine), a program makes a path from "J\u00fcrgen" in each such form
and must be refused each time.

Usage: narrow_path_guard_test.py COMPILER GUARD_FOLDER [RUNNER]
"""
import os
import re
import subprocess
import sys
import tempfile
import unittest

REASON = "narrow text in the ANSI code page"

PRELUDE = """\
#include <filesystem>
#include <iterator>
#include <locale>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>
namespace fs = std::filesystem;
#define FORM(n) [[maybe_unused]] void form_##n(std::string s, std::string_view v, const char* c, \\
    char* m, std::wstring w, std::u8string u, fs::path p, char ch, std::istream& is) { \\
  char buf[8] = "x"; const char name[] = "x"; std::vector<fs::path> ps; \\
  (void)s; (void)v; (void)c; (void)m; (void)w; (void)u; (void)ch; (void)buf; (void)name; \\
  (void)is; (void)ps;
"""

REFUSED = [
    "fs::path q(s)",
    "fs::path q(v)",
    "fs::path q(c)",
    "fs::path q(m)",
    "fs::path q = s",
    "(void)fs::exists(s)",
    "(void)(p / s)",
    "p = s",
    "p = c",
    "p /= s",
    "p += s",
    "p += c",
    "p.append(s)",
    "p.append(c)",
    "p.assign(s)",
    "p.assign(v)",
    "p.concat(s)",
    "p.concat(c)",
    "fs::path q(s.begin(), s.end())",
    "fs::path q(c, c + 1)",
    "p.append(s.begin(), s.end())",
    "p.assign(c, c + 1)",
    "p.concat(v.begin(), v.end())",
    "fs::path q(s, std::locale())",
    'fs::path q("x", std::locale())',
    "fs::path q(s.begin(), s.end(), std::locale())",
    "fs::path q(buf)",
    "fs::path q = buf",
    "p = buf",
    "p /= buf",
    "p += buf",
    "p.append(buf)",
    "p.assign(buf)",
    "p.concat(buf)",
    "p += ch",
    "p += 'x'",
    "(void)p.string()",
    "(void)p.generic_string()",
    "(void)p.string<char>()",
    "(void)p.generic_string<char>()",
    'std::istringstream in("x"); in >> p',
    "fs::path q(std::istreambuf_iterator<char>(is), std::istreambuf_iterator<char>{})",
    "p.append(std::istreambuf_iterator<char>(is), {})",
]

# Made inside the library's templates, where no deprecation is reported: the
# guard's static_assert stops them. Each is compiled alone, as an
# instantiation that failed once is not reported again.
REFUSED_IN_THE_LIBRARY = [
    "ps.emplace_back(std::istreambuf_iterator<char>(is), std::istreambuf_iterator<char>())",
    "ps.emplace_back(s)",
    "(void)std::make_unique<fs::path>(c)",
    "(void)std::make_shared<fs::path>(v)",
    "std::optional<fs::path> o(std::in_place, s.begin(), s.end())",
    "std::optional<fs::path> o(std::in_place, buf)",
]

ALLOWED = [
    'fs::path q("x")',
    'fs::path q = "x"',
    'p = "x"',
    'p /= "x"',
    'p += "x"',
    'p.append("x")',
    'p.assign("x")',
    'p.concat("x")',
    '(void)(p / "x")',
    "fs::path q(name)",
    "p /= name",
    "p += name",
    "fs::path q(w)",
    "fs::path q(u)",
    "fs::path q(std::u8string_view(u))",
    "p = w",
    "p /= w",
    "p += u",
    "p += L'x'",
    'p += u8"x"',
    "fs::path q(w.begin(), w.end())",
    "p.append(u.begin(), u.end())",
    "p.concat(w.begin(), w.end())",
    "(void)p.wstring()",
    "(void)p.u8string()",
    "(void)p.generic_u8string()",
    "(void)p.native()",
    "(void)p.string<wchar_t>()",
    "std::ostringstream out; out << p",
    'std::wistringstream in(L"x"); in >> p',
    "(void)(p == fs::path(u))",
    'ps.emplace_back("x")',
    "ps.emplace_back(w)",
    "(void)std::make_unique<fs::path>(u)",
    "std::optional<fs::path> o(std::in_place, w.begin(), w.end())",
]

# Allowed by the compile, as a literal is, and refused at run time: each makes
# a path from "J\u00fcrgen" in a const char array.
REFUSED_AT_RUN_TIME = [
    "fs::path q(r)",
    "fs::path q = r",
    "(void)(p / r)",
    "p = r",
    "p /= r",
    "p += r",
    "p.append(r)",
    "p.assign(r)",
    "p.concat(r)",
    "(void)from_helper(buf)",
    "(void)fs::path(entry.name)",
    "ps.emplace_back(r)",
]

RUN_PRELUDE = """\
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <vector>
namespace fs = std::filesystem;
struct Entry { char name[16]; };
template <std::size_t N> fs::path from_helper(const char (&text)[N]) { return fs::path(text); }
int main() {
  char buf[16];
  std::strcpy(buf, "J\\xc3\\xbcrgen");
  const auto& r = buf;
  Entry e;
  std::strcpy(e.name, buf);
  const Entry& entry = e;
  std::vector<fs::path> ps;
  (void)r; (void)entry;
  // An ASCII literal and ASCII runtime text in a const array stay allowed.
  char ascii[16] = "sing-box.exe";
  const auto& a = ascii;
  if (fs::path("sing-box.exe").native() != L"sing-box.exe" || fs::path(a).native() != L"sing-box.exe") {
    std::puts("ascii refused");
  }
"""


def compile_forms(compiler: str, folder: str, forms: list[str]) -> tuple[int, dict[int, str]]:
    """Compiles the forms as one translation unit, each on a line of its own
    (the line of form i is first + i); the exit code and the errors by line."""
    first = PRELUDE.count("\n") + 1
    source = PRELUDE + "".join(f"FORM({i}) {form}; }}\n" for i, form in enumerate(forms))
    run = subprocess.run(
        [compiler, "-std=c++20", "-fsyntax-only", "-fmax-errors=0", "-isystem", folder,
         "-Werror=deprecated-declarations", "-x", "c++", "-"],
        input=source, capture_output=True, text=True, check=False)
    errors: dict[int, str] = {}
    for line in run.stderr.splitlines():
        found = re.match(r"<stdin>:(\d+):\d+: error: (.*)", line)
        if found:
            errors.setdefault(int(found.group(1)) - first, found.group(2))
    return run.returncode, errors


def compile_alone(compiler: str, folder: str, form: str) -> tuple[int, str]:
    """Compiles the form as a translation unit of its own; the exit code and
    the compiler's messages."""
    source = PRELUDE + f"FORM(0) {form}; }}\n"
    run = subprocess.run(
        [compiler, "-std=c++20", "-fsyntax-only", "-isystem", folder,
         "-Werror=deprecated-declarations", "-x", "c++", "-"],
        input=source, capture_output=True, text=True, check=False)
    return run.returncode, run.stderr


def run_forms(compiler: str, folder: str, runner: str, forms: list[str]) -> list[str]:
    """Builds a program that makes each form in turn and runs it; the line it
    printed for each form: "refused: <why>" or "made"."""
    body = "".join(
        f"  try {{ fs::path p; {form}; std::puts(\"made\"); }} "
        f"catch (const std::exception& e) {{ std::printf(\"refused: %s\\n\", e.what()); }}\n"
        for form in forms)
    with tempfile.TemporaryDirectory() as folder_of_run:
        program = os.path.join(folder_of_run, "forms.exe")
        subprocess.run(
            [compiler, "-std=c++20", "-O1", "-static", "-isystem", folder,
             "-Werror=deprecated-declarations", "-x", "c++", "-", "-o", program],
            input=RUN_PRELUDE + body + "}\n", capture_output=True, text=True, check=True)
        run = subprocess.run([runner, program], capture_output=True, text=True, check=False,
                             timeout=600)
    return [line for line in run.stdout.splitlines() if line]


class NarrowPathGuardTest(unittest.TestCase):
    compiler = ""
    folder = ""
    runner = ""

    def test_narrow_forms_stop_the_compile_with_the_guards_reason(self):
        _, errors = compile_forms(self.compiler, self.folder, REFUSED)
        for i, form in enumerate(REFUSED):
            with self.subTest(form=form):
                self.assertIn(REASON, errors.get(i, "compiled"))

    def test_narrow_forms_in_the_librarys_templates_stop_the_compile(self):
        for form in REFUSED_IN_THE_LIBRARY:
            with self.subTest(form=form):
                code, messages = compile_alone(self.compiler, self.folder, form)
                self.assertNotEqual(code, 0, "compiled")
                self.assertIn(REASON, messages)

    def test_const_arrays_outside_ascii_are_refused_when_made(self):
        if not self.runner:
            self.skipTest("no runner of Windows programs")
        lines = run_forms(self.compiler, self.folder, self.runner, REFUSED_AT_RUN_TIME)
        self.assertEqual(len(lines), len(REFUSED_AT_RUN_TIME), lines)
        for form, line in zip(REFUSED_AT_RUN_TIME, lines):
            with self.subTest(form=form):
                self.assertTrue(line.startswith("refused: ") and REASON in line, line)

    def test_literals_constant_arrays_and_wide_forms_compile(self):
        code, errors = compile_forms(self.compiler, self.folder, ALLOWED)
        for i, form in enumerate(ALLOWED):
            with self.subTest(form=form):
                self.assertNotIn(i, errors, errors.get(i))
        self.assertEqual(code, 0, errors)


if __name__ == "__main__":
    if len(sys.argv) not in (3, 4):
        sys.exit(__doc__)
    NarrowPathGuardTest.compiler, NarrowPathGuardTest.folder = sys.argv[1], sys.argv[2]
    NarrowPathGuardTest.runner = sys.argv[3] if len(sys.argv) == 4 else ""
    unittest.main(argv=sys.argv[:1])
