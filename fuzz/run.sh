#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each one for a bounded time: first
# every crash input kept in fuzz/crashes/<name> (each must now pass), then
# fuzzing from the seeds in fuzz/corpus/<name>. A new crash input is written
# to fuzz/crashes/<name>; keep it in the repository once it is mended.
#   fuzz/run.sh              every target, POS_FUZZ_SECONDS (default 20) each
#   fuzz/run.sh NAME...      only these targets (inventory, saved_clock, ...)
#   POS_FUZZ_SECONDS=3600 fuzz/run.sh clerk_words   a long run by hand
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/${POS_FUZZ_BUILD:-build-fuzz}"
seconds="${POS_FUZZ_SECONDS:-20}"

"$root/scripts/deps.sh" fuzz
cmake -S "$root" -B "$build" -DPOS_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build" -j"${POS_JOBS:-$(nproc)}"

if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for source in "$root"/fuzz/*_fuzz.cpp; do
    name="$(basename "$source" _fuzz.cpp)"
    targets+=("$name")
  done
fi

# Runs a target, its log kept in the build directory; shows the log's end
# and fails when the target found a fault.
run() {
  local name="$1"; shift
  local log="$build/fuzz_$name.log"
  if ! "$build/fuzz_$name" "$@" >"$log" 2>&1; then
    tail -n 40 "$log"
    echo "fuzz_$name found a fault; its input is in fuzz/crashes/$name" >&2
    exit 1
  fi
  grep -E '^Done|Executed' "$log" | tail -n 1
}

for name in "${targets[@]}"; do
  crashes="$root/fuzz/crashes/$name"
  mkdir -p "$crashes"
  kept=("$crashes"/*)
  if [ -e "${kept[0]}" ]; then
    echo "== $name: ${#kept[@]} kept crash inputs"
    run "$name" -runs=1 "${kept[@]}"
  fi
  # New inputs go to a scratch corpus in the build directory, so the
  # repository keeps only its small seed corpus.
  work="$build/corpus/$name"
  mkdir -p "$work" "$root/fuzz/corpus/$name"
  echo "== $name: fuzzing for $seconds s"
  run "$name" -max_total_time="$seconds" -timeout=5 -rss_limit_mb=2048 -max_len=4096 \
    -artifact_prefix="$crashes/" "$work" "$root/fuzz/corpus/$name"
done
