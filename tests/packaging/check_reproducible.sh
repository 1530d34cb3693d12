#!/usr/bin/env bash
# Rebuilds the release as someone checking it would: the shipped programs
# from a copy of the sources in another folder (of another length) into
# another build folder, then the archives, a little later, in another time
# zone and with another umask. Every program, archive and sum must be byte
# for byte the same as the ones from this build, no program may hold a
# source or build folder's path, and every zip entry is dated by the last
# commit. A copy without the history and without SOURCE_DATE_EPOCH must be
# refused: dating the archives by the clock would make them unrepeatable.
# usage: check_reproducible.sh CMAKE PYTHON SOURCE_DIR BUILD_DIR TOOLCHAIN_FILE BUILD_TYPE WORK_DIR
set -euo pipefail
cmake=$1 python=$2 source_dir=$3 first=$4 toolchain=$5 build_type=$6 work=$7
fail() { echo "check_reproducible: $*" >&2; exit 1; }
programs=(kolvane1.dll kolvane1-report.exe)
for program in "${programs[@]}"; do
  [ -f "$first/bin/$program" ] || fail "no such file: $first/bin/$program"
done

rm -rf "$work"
copy=$work/a-copy-of-the-sources-elsewhere
second=$work/b2
mkdir -p "$copy" "$second"
# The sources as a checkout has them: no build folder and no history.
tar -C "$source_dir" --exclude=./build --exclude=./.git -cf - . | tar -C "$copy" -xf -
log=$work/build.log
if ! { "$cmake" -S "$copy" -B "$second" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
         -DCMAKE_BUILD_TYPE="$build_type" &&
       "$cmake" --build "$second" --target kolvane1 kolvane1-report -j4; } >"$log" 2>&1; then
  tail -n 30 "$log" >&2
  fail "the second build failed (log: $log)"
fi

for program in "${programs[@]}"; do
  cmp "$first/bin/$program" "$second/bin/$program" || fail "$program differs between $first and $second"
  for folder in "$source_dir" "$copy" "$first" "$second"; do
    if grep -aqF "$folder" "$first/bin/$program"; then fail "$first/bin/$program holds the path $folder"; fi
  done
done

# The release of this build, its date taken from the last commit.
unsigned() { env $(env | sed -n 's/^\(KOLVANE1_SIGN_[A-Z_]*\)=.*/-u \1/p') -u SOURCE_DATE_EPOCH "$@"; }
unsigned "$python" "$source_dir/packaging/make_dist.py" --manifest "$first/packaging/dist.json" \
  --out "$work/dist-1" >"$work/dist-1.log" 2>&1 || { cat "$work/dist-1.log" >&2; fail "make_dist of $first failed"; }

# The copy has no history to date the archives by.
if unsigned "$python" "$copy/packaging/make_dist.py" --manifest "$second/packaging/dist.json" \
     --out "$work/dist-refused" >"$work/dist-refused.log" 2>&1 ||
   ! grep -q "SOURCE_DATE_EPOCH is not set" "$work/dist-refused.log" ||
   [ -n "$(ls -A "$work/dist-refused" 2>/dev/null)" ]; then
  cat "$work/dist-refused.log" >&2
  fail "make_dist without a source date and without history was not refused, or left files"
fi

# Zip times have a resolution of two seconds: let the clock move past it.
sleep 3
epoch=$(git -C "$source_dir" log -1 --format=%ct)
( umask 077 && unsigned SOURCE_DATE_EPOCH=$epoch TZ=Pacific/Kiritimati \
    "$python" "$copy/packaging/make_dist.py" --manifest "$second/packaging/dist.json" \
    --out "$work/dist-2" ) >"$work/dist-2.log" 2>&1 || { cat "$work/dist-2.log" >&2; fail "make_dist of $second failed"; }

files=$(cd "$work/dist-1" && ls)
[ "$files" = "$(cd "$work/dist-2" && ls)" ] || fail "the two releases hold other files: $files / $(ls "$work/dist-2")"
for file in $files; do
  cmp "$work/dist-1/$file" "$work/dist-2/$file" || fail "$file differs between the two releases"
done
(cd "$work/dist-2" && sha256sum --quiet -c SHA256SUMS --ignore-missing) || fail "the rebuild's SHA256SUMS does not hold"

"$python" - "$epoch" "$work"/dist-1/*.zip <<'EOF' || fail "the zip entries are not dated by the last commit or not in a fixed form"
import stat, sys, time, zipfile
expected = time.gmtime(int(sys.argv[1]))[:6]
expected = expected[:5] + (expected[5] // 2 * 2,)
for path in sys.argv[2:]:
    with zipfile.ZipFile(path) as zipped:
        names = [info.filename for info in zipped.infolist()]
        if names != sorted(names):
            sys.exit(f"{path}: entries out of order: {names}")
        for info in zipped.infolist():
            if info.date_time != expected or info.external_attr >> 16 != stat.S_IFREG | 0o644:
                sys.exit(f"{path}: {info.filename} dated {info.date_time}, mode {info.external_attr >> 16:o}; "
                         f"expected {expected}, {stat.S_IFREG | 0o644:o}")
EOF
echo "check_reproducible: ${programs[*]}," $files "the same from a second source and build folder"
rm -rf "$work"
