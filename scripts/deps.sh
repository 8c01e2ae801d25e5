#!/usr/bin/env bash
# Installs the Debian packages the build needs, only those that are missing.
#   scripts/deps.sh        what building the terminal needs
#   scripts/deps.sh test   that, and what the tests need
#   scripts/deps.sh fuzz   that, and what the fuzz targets need
#   scripts/deps.sh bench  that, and what bench/run needs
set -euo pipefail

packages=(g++ cmake make libsqlite3-dev libpq-dev)
if [ "${1:-}" = test ]; then
  packages+=(libgtest-dev libgmock-dev libvterm-dev pkg-config python3 sqlite3 strace
             postgresql chromium zlib1g-dev)
fi
if [ "${1:-}" = bench ]; then
  packages+=(python3 binutils sqlite3 postgresql time)
fi
if [ "${1:-}" = fuzz ]; then
  packages+=(clang libclang-rt-dev)
fi

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}" >&2
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq "${missing[@]}" >/dev/null
