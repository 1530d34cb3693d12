#!/usr/bin/env bash
# Checks that the plug-in exports MainEntryPoint and nothing else
# (and, for the DLL, that it stands at ordinal 1).
# usage: check_exports.sh dll OBJDUMP FILE | so NM FILE
set -euo pipefail
mode=$1 tool=$2 file=$3
fail() { echo "check_exports: $file: $*" >&2; exit 1; }
[ -f "$file" ] || fail "no such file"

case "$mode" in
  dll)
    dump=$("$tool" -p "$file")
    base=$(sed -n 's/^Ordinal Base[[:space:]]*\([0-9]*\).*/\1/p' <<<"$dump" | head -n1)
    [ -n "$base" ] || fail "no export directory"
    eat=$(sed -n 's/^[[:space:]]*Export Address Table[[:space:]]*\([0-9a-fA-F]*\)$/\1/p' <<<"$dump" | head -n1)
    names=$(sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$dump" | sed -n 's/^[[:space:]]*\[[[:space:]]*\([0-9]*\)\][[:space:]]*\(.*\)$/\1 \2/p')
    [ "$((16#$eat))" -eq 1 ] || fail "export address table has $((16#$eat)) entries, expected 1"
    count=$(grep -c . <<<"$names" || true)
    [ "$count" -eq 1 ] || fail "$count exported names, expected 1: $names"
    read -r index name <<<"$names"
    [ "$name" = "MainEntryPoint" ] || fail "exports '$name', expected MainEntryPoint"
    # Older binutils print the index from 0, newer ones the ordinal itself.
    ordinal=$index
    [ "$index" -eq 0 ] && ordinal=$((base + index))
    [ "$ordinal" -eq 1 ] || fail "MainEntryPoint at ordinal $ordinal, expected 1"
    ;;
  so)
    syms=$("$tool" -D --defined-only "$file" | awk '$2 ~ /^[TtDdBbRrVvWwiu]$/ && $2 !~ /^[tdbr]$/ {print $3}' | sort -u)
    [ "$syms" = "MainEntryPoint" ] || fail "exports [$(tr '\n' ' ' <<<"$syms")], expected only MainEntryPoint"
    ;;
  *) echo "usage: $0 dll OBJDUMP FILE | so NM FILE" >&2; exit 2 ;;
esac
echo "check_exports: $file exports MainEntryPoint only"
