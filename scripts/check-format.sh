#!/usr/bin/env bash
# Checks that the C++ sources follow .clang-format; with --fix, formats them.
#   scripts/check-format.sh [--fix] [CLANG_FORMAT]
set -euo pipefail
cd "$(dirname "$0")/.."

mode=(--dry-run --Werror)
if [ "${1:-}" = "--fix" ]; then
  mode=(-i)
  shift
fi
clang_format=${1:-clang-format}

if git rev-parse --is-inside-work-tree > /dev/null 2>&1; then
  mapfile -t sources < <(git ls-files -- '*.cpp' '*.h')
else
  mapfile -t sources < <(find plugin host device kivrel cli controller simulator tests bench fuzz \
    -name '*.cpp' -o -name '*.h' | sort)
fi
"$clang_format" "${mode[@]}" "${sources[@]}"
