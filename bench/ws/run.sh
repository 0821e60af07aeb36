#!/usr/bin/env bash
# Load benchmark of the WebSocket transport: a "tools/call" of
# quillmar/analyze over 64 connections, each a closed loop (send, wait for the
# whole reply, repeat). The core server is measured against two anchors
# answering the same reply bytes: Node.js with the `ws` package (parsing each
# message) and a minimal Boost.Beast server (not parsing). They take turns in
# one run, the server on one core and the load on the other.
#
# A virtual machine's speed can change by half from one round to the next, so
# the core server and Beast are then also loaded side by side, at the same
# time on the same core: both see the same machine, and the CPU time each
# spends per message (user and system, from /proc) compares them steadily.
# Last, the memory each idle open connection costs, with 10,000 of them.
#
#   bench/ws/run.sh                    build in build/, 3 rounds of 10 s each
#   BUILD_DIR=build-x ROUNDS=5 SECONDS_PER_ROUND=20 IDLE=10000 bench/ws/run.sh
#   MCP_DIALECT=standard bench/ws/run.sh     the server in the standard dialect
set -euo pipefail
cd "$(dirname "$0")/../.."

build_dir=${BUILD_DIR:-build}
rounds=${ROUNDS:-3}
seconds=${SECONDS_PER_ROUND:-10}
idle_connections=${IDLE:-10000}
connections=64
server_cpu=0
client_cpu=1

# Each side of the idle test holds one descriptor per connection.
ulimit -n $((idle_connections + 1024))

if [[ ! -d bench/ws/node_modules/ws ]]; then
  npm install --prefix bench/ws --no-save --no-package-lock --silent ws > /dev/null
fi

cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release > /dev/null
cmake --build "$build_dir" --target core-server ws_load beast_ws_server > /dev/null
load="$build_dir/bench/ws/ws_load"

work_prefix=quillmar-ws-bench
# shellcheck source=bench/lib.sh
source bench/lib.sh

printf '%s' '{"jsonrpc":"2.0","id":"7","method":"tools/call","params":{"name":"quillmar/analyze","arguments":{"filePath":"main.go"}}}' \
  > "$work/request.json"

declare -A port pid
port[ours]=$(free_port)
MCP_PORT=${port[ours]} MCP_METRICS_PORT=$(free_port) \
  taskset -c "$server_cpu" "$build_dir/cmd/core-server/core-server" 2> "$work/server.log" &
pid[ours]=$!
pids+=($!)
wait_for_port "${port[ours]}"

# The anchors answer with exactly the bytes the core server gives.
curl -s -X POST --data-binary "@$work/request.json" "http://127.0.0.1:${port[ours]}/mcp" \
  > "$work/reply.json"

port[node]=$(free_port)
taskset -c "$server_cpu" node bench/ws/node_server.js "${port[node]}" "$work/reply.json" &
pid[node]=$!
pids+=($!)
port[beast]=$(free_port)
taskset -c "$server_cpu" "$build_dir/bench/ws/beast_ws_server" "${port[beast]}" "$work/reply.json" &
pid[beast]=$!
pids+=($!)
wait_for_port "${port[node]}"
wait_for_port "${port[beast]}"

servers=(ours node beast)
declare -A rate p50 p99
for name in "${servers[@]}"; do rate[$name]=0; p50[$name]=""; p99[$name]=""; done
for round in $(seq "$rounds"); do
  for name in "${servers[@]}"; do
    line=$(taskset -c "$client_cpu" "$load" load "${port[$name]}" "$connections" "$seconds" "$work/request.json")
    echo "round $round $name: $line"
    eval "${line// / ; }" # msgs_per_s, p50_us, p99_us
    rate[$name]=$((rate[$name] + msgs_per_s))
    p50[$name]+="$p50_us "
    p99[$name]+="$p99_us "
  done
done

median() { tr ' ' '\n' | grep . | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# CPU time of a process so far, in clock ticks (user and system).
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

# Microseconds of CPU per message for ours and Beast, loaded side by side.
side_ratios=""
for round in $(seq "$rounds"); do
  loads=()
  for name in ours beast; do
    taskset -c "$client_cpu" "$load" load "${port[$name]}" "$connections" "$seconds" \
      "$work/request.json" > "$work/side-$name.out" &
    loads+=($!)
  done
  sleep 1 # the load's warm-up
  declare -A ticks_before ticks_used
  for name in ours beast; do ticks_before[$name]=$(cpu_ticks "${pid[$name]}"); done
  sleep "$seconds"
  for name in ours beast; do
    ticks_used[$name]=$(($(cpu_ticks "${pid[$name]}") - ticks_before[$name]))
  done
  wait "${loads[@]}"
  line="side by side $round:"
  declare -A us_per_msg
  for name in ours beast; do
    msgs=$(sed 's/msgs_per_s=\([0-9]*\).*/\1/' "$work/side-$name.out")
    us_per_msg[$name]=$(awk -v t="${ticks_used[$name]}" -v hz="$(getconf CLK_TCK)" -v m="$msgs" \
      -v s="$seconds" 'BEGIN { printf "%.2f", t / hz * 1e6 / (m * s) }')
    line+=" $name msgs_per_s=$msgs cpu_us_per_msg=${us_per_msg[$name]}"
  done
  echo "$line"
  side_ratios+="$(awk -v o="${us_per_msg[ours]}" -v b="${us_per_msg[beast]}" \
    'BEGIN { printf "%.3f", b / o }') "
done

# One idle upgraded connection after another, until there are $idle_connections.
idle_growth() {
  local name=$1 before after
  before=$(rss_kib "${pid[$name]}")
  mkfifo "$work/hold-$name"
  taskset -c "$client_cpu" "$load" idle "${port[$name]}" "$idle_connections" \
    < "$work/hold-$name" > "$work/idle-$name.out" &
  local holder=$!
  exec 7> "$work/hold-$name"
  for _ in $(seq 600); do
    grep -q ready "$work/idle-$name.out" 2> /dev/null && break
    kill -0 "$holder" 2> /dev/null || break
    sleep 0.1
  done
  sleep 1
  after=$(rss_kib "${pid[$name]}")
  exec 7>&-
  wait "$holder" || true
  grep -q ready "$work/idle-$name.out" || { echo "n/a"; return; }
  awk -v b="$before" -v a="$after" -v n="$idle_connections" 'BEGIN { printf "%.2f", (a - b) / n }'
}

declare -A growth
for name in "${servers[@]}"; do growth[$name]=$(idle_growth "$name"); done

echo
printf '%-8s %12s %10s %10s %18s\n' server msgs/s p50_us p99_us "KiB/idle conn"
for name in "${servers[@]}"; do
  printf '%-8s %12d %10s %10s %18s\n' "$name" $((rate[$name] / rounds)) \
    "$(echo "${p50[$name]}" | median)" "$(echo "${p99[$name]}" | median)" "${growth[$name]}"
done
awk -v o="${rate[ours]}" -v n="${rate[node]}" -v b="${rate[beast]}" \
  'BEGIN { printf "\nours/node msgs/s: %.2fx (target >= 2)\nours/beast msgs/s: %.2fx (target >= 1)\n", o / n, o / b }'
echo "p99 ours / node: $(median <<< "${p99[ours]}") / $(median <<< "${p99[node]}") us (target <= 0.5x)"
echo "side by side, beast's CPU per message / ours: $(median <<< "$side_ratios") (median of $side_ratios)"
