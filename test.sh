#!/usr/bin/env bash
# Builds the terminal and its tests and runs the whole suite.
#   POS_BUILD       build directory (default: build)
#   POS_CMAKE_ARGS  extra configure arguments (sanitizers, -Werror)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="$root/${POS_BUILD:-build}"
"$root/scripts/deps.sh" test
# shellcheck disable=SC2086
cmake -S "$root" -B "$build" ${POS_CMAKE_ARGS:-}
cmake --build "$build" -j"$(nproc)"
ctest --test-dir "$build" --output-on-failure -j"$(nproc)"
