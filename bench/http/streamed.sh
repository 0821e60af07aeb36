#!/usr/bin/env bash
# Load benchmark of replies streamed as server-sent events: "tools/call" of
# the session fixture's chatty tool, whose progress notification goes before
# the result, so each POST is answered with an event stream, which closes its
# connection (wrk reconnects, and counts each close as a read error besides
# the reply it completes). For comparison, the same call without a progress
# token, answered as plain JSON on keep-alive connections. All requests go
# within one session. The server runs on one core and wrk on another.
#
#   bench/http/streamed.sh                  build in build/, 3 rounds of 10 s
#   BUILD_DIR=build-x ROUNDS=5 DURATION=20s SERVER_CPU=4 CLIENT_CPU=5 bench/http/streamed.sh
set -euo pipefail
cd "$(dirname "$0")/../.."

build_dir=${BUILD_DIR:-build}
rounds=${ROUNDS:-3}
duration=${DURATION:-10s}
connections=64
server_cpu=${SERVER_CPU:-0}
client_cpu=${CLIENT_CPU:-1}

cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release > /dev/null
cmake --build "$build_dir" --target session_fixture_server > /dev/null

work_prefix=quillmar-streamed-bench
# shellcheck source=bench/lib.sh
source bench/lib.sh

port=$(free_port)
MCP_PORT=$port taskset -c "$server_cpu" "$build_dir/tests/session_fixture_server" 2> "$work/server.log" &
pids+=($!)
wait_for_port "$port"

SESSION_ID=$(open_session "$port")
export SESSION_ID

body=$(sed -n "s/^wrk.body = '\(.*\)'$/\1/p" bench/http/streamed_call.lua)
streamed=$(curl -s -X POST "${accept_headers[@]}" -H "Mcp-Session-Id: $SESSION_ID" --data-binary "$body" \
  "http://127.0.0.1:$port/mcp")
[[ $streamed == *notifications/progress*'"result"'* ]] || { echo "the reply is no event stream" >&2; exit 1; }

# Prints the requests per second of one wrk run; STREAMED=0 drops the token.
measure() {
  local output
  output=$(STREAMED=$1 taskset -c "$client_cpu" wrk -t1 -c"$connections" -d"$2" \
    -s bench/http/streamed_call.lua "http://127.0.0.1:$port/mcp")
  if grep -q "Non-2xx" <<< "$output"; then
    echo "non-2xx answers in the run" >&2
    exit 1
  fi
  awk '/^Requests\/sec:/ { printf "%.0f\n", $2 }' <<< "$output"
}

measure 1 2s > /dev/null
printf "%-6s %-10s %12s\n" round reply "requests/s"
for round in $(seq "$rounds"); do
  printf "%-6s %-10s %12s\n" "$round" "streamed" "$(measure 1 "$duration")"
  printf "%-6s %-10s %12s\n" "$round" "json" "$(measure 0 "$duration")"
done
