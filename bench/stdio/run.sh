#!/usr/bin/env bash
# Messages per second of `tools/call` over standard input and output: our
# `core-server --stdio` against the official TypeScript SDK's stdio server
# (sdk_server.mjs) offering the same tool. Each reads one prepared file of
# MESSAGES calls after "initialize" and writes one reply per call; the time is
# from start to the last reply, each server on its own core.
#   bench/stdio/run.sh [MESSAGES]   (default 200000; run scripts/test.sh first)
set -euo pipefail
cd "$(dirname "$0")/../.."
work_prefix=quillmar-stdio-bench
source bench/lib.sh

messages=${1:-200000}
build_dir=${BUILD_DIR:-build}
cmake --build "$build_dir" --target core-server > /dev/null
node=tests/mcp_clients/node_modules/.bin/node
[[ -x $node ]] || { echo "install tests/mcp_clients first (scripts/test.sh)"; exit 1; }

{
  echo '{"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}}'
  echo '{"jsonrpc":"2.0","method":"notifications/initialized"}'
  for ((i = 1; i <= messages; i++)); do
    echo '{"jsonrpc":"2.0","id":'$i',"method":"tools/call","params":{"name":"quillmar/analyze","arguments":{"filePath":"src/main.go"}}}'
  done
} > "$work/input"

# Runs "$@" over the input on one core; prints the messages per second.
measure() {
  local start end replies
  start=$(date +%s.%N)
  taskset -c 0 "$@" < "$work/input" > "$work/output" 2> "$work/log"
  end=$(date +%s.%N)
  replies=$(wc -l < "$work/output")
  ((replies == messages + 1)) || { echo "expected $((messages + 1)) replies, got $replies"; exit 1; }
  awk -v n="$messages" -v a="$start" -v b="$end" 'BEGIN { printf "%.0f\n", n / (b - a) }'
}

ours=$(measure "$build_dir/cmd/core-server/core-server" --stdio)
sdk=$(measure "$node" bench/stdio/sdk_server.mjs)
printf 'tools/call over stdio, %d messages\n' "$messages"
printf '  core-server --stdio  %10d msg/s\n' "$ours"
printf '  TypeScript SDK       %10d msg/s\n' "$sdk"
awk -v a="$ours" -v b="$sdk" 'BEGIN { printf "  ratio                %10.1fx\n", a / b }'
