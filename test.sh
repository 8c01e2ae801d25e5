#!/usr/bin/env bash
# Builds the terminal and its tests and runs the whole suite.
#   POS_BUILD       build directory (default: build)
#   POS_CMAKE_ARGS  extra configure arguments (sanitizers, -Werror)
#   POS_TEST_LOAD   N: run the tests beside N busy processes (CPU spinners,
#                   one of them also writing and syncing a file), stopped
#                   however this script ends (default: none)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="$root/${POS_BUILD:-build}"
load="${POS_TEST_LOAD:-0}"
case "$load" in
  ''|*[!0-9]*) echo "test.sh: POS_TEST_LOAD must be a number of processes, not '$load'" >&2; exit 2 ;;
esac
"$root/scripts/deps.sh" test
# shellcheck disable=SC2086
cmake -S "$root" -B "$build" ${POS_CMAKE_ARGS:-}
cmake --build "$build" -j"$(nproc)"

spinners=()
stopLoad() {
  [ ${#spinners[@]} -eq 0 ] && return 0
  kill "${spinners[@]}" 2>/dev/null || true
  wait "${spinners[@]}" 2>/dev/null || true
  spinners=()
  rm -f "$build/load-io.tmp"
}
if [ "$load" -gt 0 ]; then
  trap stopLoad EXIT
  trap 'exit 129' HUP
  trap 'exit 130' INT
  trap 'exit 143' TERM
  echo "test.sh: the suite runs beside $load busy processes" >&2
  # One spinner also writes 8 MiB and syncs it, over and over: a busy disk too.
  sh -c 'while :; do head -c 8388608 /dev/zero >"$1"; sync "$1"; done' sh "$build/load-io.tmp" &
  spinners+=($!)
  for ((i = 1; i < load; i++)); do
    sh -c 'while :; do :; done' &
    spinners+=($!)
  done
fi
ctest --test-dir "$build" --output-on-failure -j"$(nproc)"
