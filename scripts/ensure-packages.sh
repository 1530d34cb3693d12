#!/usr/bin/env bash
# Installs the Debian packages named on the command line that are missing,
# and says what it installs. Packages of the i386 architecture (name:i386)
# enable that architecture first.
set -euo pipefail

missing=()
for pkg in "$@"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$pkg")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "ensure-packages: installing ${missing[*]}"
if [ "$(id -u)" -eq 0 ]; then
  SUDO=()
elif command -v sudo >/dev/null 2>&1; then
  SUDO=(sudo)
else
  echo "ensure-packages: missing ${missing[*]}, and this user cannot install packages (not root, no sudo)." >&2
  exit 1
fi

for pkg in "${missing[@]}"; do
  if [[ "$pkg" == *:i386 ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
    echo "ensure-packages: enabling the i386 architecture"
    "${SUDO[@]}" dpkg --add-architecture i386
  fi
done

if ! "${SUDO[@]}" apt-get update -qq; then
  echo "ensure-packages: apt-get update failed; cannot install ${missing[*]}" >&2
  exit 1
fi
if ! DEBIAN_FRONTEND=noninteractive "${SUDO[@]}" apt-get install -y -qq "${missing[@]}" >/tmp/kolvane1-apt.log 2>&1; then
  tail -n 20 /tmp/kolvane1-apt.log >&2
  echo "ensure-packages: could not install ${missing[*]} (log: /tmp/kolvane1-apt.log)" >&2
  exit 1
fi
echo "ensure-packages: installed ${missing[*]}"
