#!/usr/bin/env bash
# Formats the C and C++ sources with clang-format and the tree's
# .clang-format, or with --check reports every place that differs and fails.
#   scripts/format.sh           rewrite the files in place
#   scripts/format.sh --check   change nothing; exit 1 when a file needs formatting
set -euo pipefail
cd "$(dirname "$0")/.."
command -v clang-format >/dev/null || { echo "clang-format is needed: scripts/setup.sh --deps installs it" >&2; exit 1; }

# The sources (tracked ones in a git checkout), without the data tables that
# scripts write.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  list=$(git ls-files '*.c' '*.cpp' '*.h')
else
  list=$(find bench include src tests tools train -name '*.c' -o -name '*.cpp' -o -name '*.h' | sort)
fi
mapfile -t files < <(grep -v -x -e tests/parity_fixture.h <<<"$list")

case "${1:-}" in
  "") clang-format -i "${files[@]}" ;;
  --check) clang-format --dry-run --Werror "${files[@]}" ;;
  *) echo "usage: scripts/format.sh [--check]" >&2; exit 2 ;;
esac
