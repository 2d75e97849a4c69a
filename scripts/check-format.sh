#!/usr/bin/env bash
# Fails when a tracked C++ file differs from what clang-format makes of it, and
# lists those files. The formatter is the one authority on whitespace.
set -uo pipefail
cd "$(dirname "$0")/.."
if ! command -v clang-format >/dev/null; then
  echo "check-format: clang-format is not installed" >&2
  exit 1
fi
bad=()
while IFS= read -r -d '' file; do
  clang-format --dry-run -Werror "$file" >/dev/null 2>&1 || bad+=("$file")
done < <(git ls-files -z -- '*.cpp' '*.h' '*.cc')
if ((${#bad[@]} > 0)); then
  echo "check-format: ${#bad[@]} file(s) differ from clang-format's output:" >&2
  printf '  %s\n' "${bad[@]}" >&2
  echo "run: clang-format -i ${bad[*]}" >&2
  exit 1
fi
echo "check-format: every C++ file is formatted"
