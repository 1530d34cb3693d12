#!/usr/bin/env bash
# Checks what the DLL takes from others: only the client's interface library
# and the system DLLs listed below, no K32 entry point (those exist only from
# Windows 7 on), every system function listed in TABLE, and a PE header whose
# OS and subsystem versions are the highest version TABLE gives among the
# functions imported, which must also be the version the build claims.
# usage: check_imports.sh OBJDUMP FILE TABLE CLAIMED_VERSION
set -euo pipefail
tool=$1 file=$2 table=$3 claimed=$4
fail() { echo "check_imports: $file: $*" >&2; exit 1; }
[ -f "$file" ] || fail "no such file"
[ -f "$table" ] || fail "no table $table"

client_library=ostracli.dll
allowed_dlls="kernel32.dll user32.dll advapi32.dll psapi.dll msvcrt.dll $client_library"

dump=$("$tool" -p "$file")
# "DLL function" per line, DLL names lower-cased (the loader ignores case).
imports=$(awk '
  /^[[:space:]]*DLL Name:/ { dll = tolower($3); next }
  dll != "" && /^[[:space:]]+[0-9a-fA-F]+[[:space:]]+[0-9]+[[:space:]]+[^[:space:]]+$/ { print dll, $3; next }
  /^[[:space:]]*$/ { }
' <<<"$dump")
[ -n "$imports" ] || fail "no import table found"

major_of() { echo "${1%%.*}"; }
minor_of() { echo "${1#*.}"; }
highest=0.0
while read -r dll function; do
  case " $allowed_dlls " in
    *" $dll "*) ;;
    *) fail "imports $function from $dll, which is not one of: $allowed_dlls" ;;
  esac
  [[ $function == K32* ]] && fail "imports $function from $dll: K32 entry points exist only from Windows 7 on"
  [ "$dll" = "$client_library" ] && continue
  version=$(awk -v d="$dll" -v f="$function" '!/^#/ && NF == 3 && tolower($1) == d && $2 == f { print $3 }' "$table")
  [ -n "$version" ] || fail "imports $function from $dll, which $table does not list: look up the oldest Windows that exports it and add it"
  if (( $(major_of "$version") > $(major_of "$highest") )) ||
     (( $(major_of "$version") == $(major_of "$highest") && $(minor_of "$version") > $(minor_of "$highest") )); then
    highest=$version
  fi
done <<<"$imports"

header() { sed -n "s/^$1[[:space:]]*\([0-9]*\).*/\1/p" <<<"$dump" | head -n1; }
os="$(header MajorOSystemVersion).$(header MinorOSystemVersion)"
subsystem="$(header MajorSubsystemVersion).$(header MinorSubsystemVersion)"
[ "$highest" = "$claimed" ] || fail "the imports need Windows NT $highest, but the build claims $claimed"
[ "$os" = "$claimed" ] || fail "header OS version is $os, expected $claimed"
[ "$subsystem" = "$claimed" ] || fail "header subsystem version is $subsystem, expected $claimed"
echo "check_imports: $file imports $(wc -l <<<"$imports") functions from $(cut -d' ' -f1 <<<"$imports" | sort -u | tr '\n' ' ')and needs Windows NT $highest, as its header says"
