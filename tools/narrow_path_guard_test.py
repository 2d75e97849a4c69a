#!/usr/bin/env python3
"""Tests of the Windows tree's narrow-path guard (cmake/TessalNarrowPathGuard.cmake).

Every way of making a std::filesystem::path from narrow text, or narrow text
from a path, must stop the compile with the guard's reason; string literals,
constant arrays and the wide and UTF-8 forms must compile. The forms are
compiled, each in a function and on a line of its own, with the tree's
compiler against the guard's copy of <bits/fs_path.h>.

Usage: narrow_path_guard_test.py COMPILER GUARD_FOLDER
"""
import re
import subprocess
import sys
import unittest

REASON = "narrow text in the ANSI code page"

PRELUDE = """\
#include <filesystem>
#include <locale>
#include <sstream>
#include <string>
#include <string_view>
namespace fs = std::filesystem;
#define FORM(n) [[maybe_unused]] void form_##n(std::string s, std::string_view v, const char* c, \\
    char* m, std::wstring w, std::u8string u, fs::path p, char ch) { \\
  char buf[8] = "x"; const char name[] = "x"; \\
  (void)s; (void)v; (void)c; (void)m; (void)w; (void)u; (void)ch; (void)buf; (void)name;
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
]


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


class NarrowPathGuardTest(unittest.TestCase):
    compiler = ""
    folder = ""

    def test_narrow_forms_stop_the_compile_with_the_guards_reason(self):
        _, errors = compile_forms(self.compiler, self.folder, REFUSED)
        for i, form in enumerate(REFUSED):
            with self.subTest(form=form):
                self.assertIn(REASON, errors.get(i, "compiled"))

    def test_literals_constant_arrays_and_wide_forms_compile(self):
        code, errors = compile_forms(self.compiler, self.folder, ALLOWED)
        for i, form in enumerate(ALLOWED):
            with self.subTest(form=form):
                self.assertNotIn(i, errors, errors.get(i))
        self.assertEqual(code, 0, errors)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    NarrowPathGuardTest.compiler, NarrowPathGuardTest.folder = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1])
