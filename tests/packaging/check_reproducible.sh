#!/usr/bin/env bash
# Builds the DLL a second time, from the same sources in another build folder
# (of another length), and requires the two files to be byte for byte the
# same and to hold neither the source nor either build folder's path.
# usage: check_reproducible.sh CMAKE SOURCE_DIR SHIPPED_DLL TOOLCHAIN_FILE BUILD_TYPE WORK_DIR
set -euo pipefail
cmake=$1 source_dir=$2 shipped=$3 toolchain=$4 build_type=$5 work=$6
fail() { echo "check_reproducible: $*" >&2; exit 1; }
[ -f "$shipped" ] || fail "no such file: $shipped"

second=$work/a-second-build-folder
rm -rf "$work"
mkdir -p "$second"
log=$work/build.log
if ! { "$cmake" -S "$source_dir" -B "$second" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
         -DCMAKE_BUILD_TYPE="$build_type" &&
       "$cmake" --build "$second" --target kolvane1 -j4; } >"$log" 2>&1; then
  tail -n 30 "$log" >&2
  fail "the second build failed (log: $log)"
fi
rebuilt=$second/bin/kolvane1.dll
[ -f "$rebuilt" ] || fail "the second build made no $rebuilt"

if ! cmp "$shipped" "$rebuilt"; then
  fail "$shipped and $rebuilt differ"
fi
shipped_build=$(cd "$(dirname "$shipped")/.." && pwd)
for folder in "$source_dir" "$shipped_build" "$second"; do
  if grep -aqF "$folder" "$shipped"; then fail "$shipped holds the path $folder"; fi
done
echo "check_reproducible: $(stat -c %s "$shipped") bytes, the same from both build folders"
rm -rf "$work"
