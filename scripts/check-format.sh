#!/usr/bin/env bash
# Checks that the C and C++ sources are laid out as .clang-format says.
#
#   scripts/check-format.sh [--diff] [PATH...]
#
# Checks the files git knows under each PATH (default: the whole tree) and
# names each file that formatting would change, with the number of its lines
# that would change, then the total. --diff shows the changes as well.
# Exit status: 0 when every file is laid out as the style says, 1 when some
# file is not, 2 when the check cannot run (no clang-format, not a git tree).
#
# The layout depends on the formatter's version: the style is tuned with
# clang-format 14, and another version may move a few lines. Set
# CLANG_FORMAT to use another binary.
#
# make test does not run this: a layout difference is no fault of the
# program, and it should not hide the result of the tests themselves.
set -uo pipefail
cd "$(dirname "$0")/.."

formatter=${CLANG_FORMAT:-clang-format}
if ! command -v "$formatter" >/dev/null 2>&1; then
  echo "check-format: $formatter not found (install clang-format or set CLANG_FORMAT)" >&2
  exit 2
fi
show_diff=0
if [ "${1:-}" = "--diff" ]; then
  show_diff=1
  shift
fi
if ! files=$(git ls-files -- "${@:-.}" | grep -E '\.(c|cpp|h|inc)$'); then
  if ! git rev-parse --git-dir >/dev/null 2>&1; then
    echo "check-format: not inside a git tree" >&2
    exit 2
  fi
  echo "check-format: no C or C++ source under ${*:-.}" >&2
  exit 2
fi

total=0
unformatted=0
while IFS= read -r file; do
  # A file git knows but the work tree lacks (deleted, not committed) has
  # nothing to check.
  [ -f "$file" ] || continue
  changes=$("$formatter" --style=file "$file" | diff -U0 "$file" -)
  # The first two lines name the files; each later one that starts with "-"
  # is a line of the file as it stands that formatting would change.
  lines=$(printf '%s\n' "$changes" | awk 'NR > 2 && /^-/ { n++ } END { print n + 0 }')
  if [ "$lines" -gt 0 ]; then
    echo "$file: $lines lines"
    [ "$show_diff" -eq 1 ] && printf '%s\n' "$changes"
    total=$((total + lines))
    unformatted=$((unformatted + 1))
  fi
done <<<"$files"

checked=$(printf '%s\n' "$files" | wc -l)
if [ "$unformatted" -gt 0 ]; then
  echo "check-format: $unformatted of $checked files differ from .clang-format, $total lines would change ($("$formatter" --version))"
  exit 1
fi
echo "check-format: $checked files laid out as .clang-format says"
