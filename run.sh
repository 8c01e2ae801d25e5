#!/usr/bin/env bash
# Builds the terminal and starts it in the current directory, where the
# shop's files are kept.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
"$root/scripts/deps.sh"
log="$root/build/build.log"
mkdir -p "$root/build"
if ! { cmake -S "$root" -B "$root/build" && cmake --build "$root/build" --target pos -j"$(nproc)"; } >"$log" 2>&1; then
  cat "$log" >&2
  exit 1
fi
exec "$root/build/pos"
