#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang 16 (ASan and UBSan, in
# build-fuzz/) and runs them one after another.
#   scripts/fuzz.sh [seconds]  fuzzes each target for `seconds` (default 60)
#   scripts/fuzz.sh --ci       replays every seed corpus, then fuzzes each
#                              target for 20 seconds
# Each target starts from its seeds in fuzz/corpus/<target>/ and keeps what it
# finds in build-fuzz/corpus/<target>/; the seeds are never changed. An input
# that fails is saved in build-fuzz/artifacts/ and ends the script with an error.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=60
ci=false
if [[ "${1:-}" == "--ci" ]]; then
  ci=true
  seconds=20
elif [[ -n "${1:-}" ]]; then
  seconds=$1
fi

scripts/install-deps.sh

# The preset fuzz of CMakePresets.json, in build-fuzz/.
build_dir=build-fuzz
cmake --preset fuzz
cmake --build --preset fuzz

# clang 16's runtime looks for an llvm-symbolizer-16 that Debian does not
# ship; without a symbolizer a crash's stack names no function.
symbolizer=external_symbolizer_path=/usr/bin/llvm-symbolizer
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:$symbolizer
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:$symbolizer

targets=(json_round_trip handle_message websocket_frame websocket_close http_connection)
mkdir -p "$build_dir/artifacts" "$build_dir/logs"
summary=()
for target in "${targets[@]}"; do
  fuzzer="$build_dir/fuzz/${target}_fuzzer"
  seeds=("fuzz/corpus/$target")
  options=(-timeout=30 -rss_limit_mb=4096 -print_final_stats=1
    "-artifact_prefix=$build_dir/artifacts/$target-")
  case "$target" in
    json_round_trip) seeds+=(tests/data/jsontestsuite/test_parsing) ;;
    # The server logs every WebSocket connection to standard error.
    http_connection) options+=(-close_fd_mask=2 -dict=fuzz/http_connection.dict) ;;
  esac

  echo "== $target: replaying its seeds, then fuzzing for ${seconds}s"
  corpus="$build_dir/corpus/$target"
  mkdir -p "$corpus"
  log="$build_dir/logs/$target.log"
  if ! "$fuzzer" "${options[@]}" -runs=0 "${seeds[@]}" >"$log" 2>&1 ||
    ! "$fuzzer" "${options[@]}" -max_total_time="$seconds" "$corpus" "${seeds[@]}" >"$log" 2>&1; then
    tail -n 60 "$log" >&2
    echo "$target failed; its log is $log, the input that failed is in $build_dir/artifacts/" >&2
    exit 1
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  summary+=("$target: $runs executions in ${seconds}s, corpus $(ls "$corpus" | wc -l) inputs")
done

if $ci; then echo "fuzzing: every seed replayed"; fi
printf '%s\n' "${summary[@]}"
