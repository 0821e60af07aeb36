#!/usr/bin/env bash
# How the core server gains from its cores: "tools/call" of quillmar/analyze
# over 50 keep-alive connections, HTTP and WebSocket, and over HTTP with a
# new connection for every request, with the server pinned
# to 1, 2 and 4 cores and the load on as many cores of its own (as many wrk
# threads, or ws_load processes, as the server has cores). Over HTTP the
# anchor is nginx with as many workers answering the same bytes; over
# WebSocket, which nginx cannot answer by itself, it is as many single-thread
# Beast servers, one pinned to each core, the load split among them: a
# server that gains all a core can give. Each point is the median of its
# rounds; last, the instructions per request of 1 loop against 2.
#
#   bench/cores/run.sh                       build in build/, 3 rounds of 5 s
#   BUILD_DIR=build-x ROUNDS=5 DURATION=10 CORES="1 2" bench/cores/run.sh
#   SERVER_CPUS=0-3 CLIENT_CPUS=4-7 bench/cores/run.sh   which cores to use
#   SERVER=/path/to/core-server INSTRUCTIONS=0 bench/cores/run.sh   another build, e.g.
#                                            an older one, without the callgrind part
set -euo pipefail
cd "$(dirname "$0")/../.."

build_dir=${BUILD_DIR:-build}
rounds=${ROUNDS:-3}
duration=${DURATION:-5}
connections=50
read -r -a core_counts <<< "${CORES:-1 2 4}"
server_cpus=${SERVER_CPUS:-1-4}
client_cpus=${CLIENT_CPUS:-9-12}

# The first `n` cores of a list such as "1-4" or "1,3,5".
first_cpus() {
  python3 -c '
import sys
cpus = []
for part in sys.argv[1].split(","):
    low, _, high = part.partition("-")
    cpus += range(int(low), int(high or low) + 1)
print(",".join(map(str, cpus[: int(sys.argv[2])])))' "$1" "$2"
}

cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release > /dev/null
cmake --build "$build_dir" --target core-server ws_load beast_ws_server > /dev/null
server=${SERVER:-$build_dir/cmd/core-server/core-server}
load="$build_dir/bench/ws/ws_load"

work_prefix=quillmar-cores-bench
# shellcheck source=bench/lib.sh
source bench/lib.sh

body=$(sed -n "s/^wrk.body = '\(.*\)'$/\1/p" bench/http/post.lua)
printf '%s' "$body" > "$work/request.json"

# Starts the core server on `cpus` with one loop per core; sets ours_port.
start_ours() {
  ours_port=$(free_port)
  MCP_PORT=$ours_port MCP_METRICS_PORT=$(free_port) taskset -c "$1" "$server" \
    2>> "$work/server.log" &
  ours_pid=$!
  pids+=($!)
  wait_for_port "$ours_port"
}

stop() {
  kill "$1" 2> /dev/null || true
  wait "$1" 2> /dev/null || true
}

# nginx with `workers` workers on `cpus`, answering the core server's bytes.
start_nginx() {
  local workers=$1 cpus=$2 reply
  reply=$(curl -s -X POST --data-binary "@$work/request.json" "http://127.0.0.1:$ours_port/mcp")
  nginx_port=$(free_port)
  sed -e "s|@DIR@|$work|g" -e "s|@PORT@|$nginx_port|g" \
    -e "s|^worker_processes 1;|worker_processes $workers;|" \
    -e "s|^master_process off;|master_process on;|" bench/http/nginx.conf.in |
    REPLY="$reply" awk '{ gsub(/@REPLY@/, ENVIRON["REPLY"]); print }' > "$work/nginx.conf"
  taskset -c "$cpus" nginx -p "$work" -c "$work/nginx.conf" -e "$work/error.log" &
  nginx_pid=$!
  pids+=($!)
  wait_for_port "$nginx_port"
  [[ $(curl -s -X POST --data-binary "@$work/request.json" "http://127.0.0.1:$nginx_port/mcp") == "$reply" ]] ||
    { echo "nginx answers other bytes" >&2; exit 1; }
}

# Requests per second of one wrk run with `threads` threads against a port;
# further arguments go to wrk (a header that closes every connection).
http_rate() {
  local port=$1 threads=$2 cpus=$3 output
  shift 3
  output=$(taskset -c "$cpus" wrk -t"$threads" -c"$connections" -d"${duration}s" "$@" \
    -s bench/http/post.lua "http://127.0.0.1:$port/mcp")
  if grep -q "Non-2xx" <<< "$output"; then
    echo "non-2xx answers in the run" >&2
    exit 1
  fi
  awk '/^Requests\/sec:/ { printf "%.0f\n", $2 }' <<< "$output"
}

# Messages per second of `processes` ws_load processes on `cpus`, the
# connections split among them and among `ports` in turn.
ws_rate() {
  local processes=$1 cpus=$2
  shift 2
  local ports=("$@") outputs=() i
  IFS=, read -r -a cpu_list <<< "$cpus"
  for ((i = 0; i < processes; i++)); do
    taskset -c "${cpu_list[i]}" "$load" load "${ports[i % ${#ports[@]}]}" \
      $((connections / processes)) "$duration" "$work/request.json" > "$work/ws-$i.out" &
    outputs+=($!)
  done
  wait "${outputs[@]}"
  cat "$work"/ws-*.out | sed 's/msgs_per_s=\([0-9]*\).*/\1/' | awk '{ s += $1 } END { print s }'
  rm -f "$work"/ws-*.out
}

median() { tr ' ' '\n' | grep . | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

declare -A result

# The rounds of one kind of HTTP load (`kind`, then wrk's further arguments),
# ours and nginx in turn, at the core count of the loop below; their medians
# go into `result`.
http_rounds() {
  local kind=$1 ours="" nginx="" round
  shift
  for round in $(seq "$rounds"); do
    ours+="$(http_rate "$ours_port" "$cores" "$clients" "$@") "
    nginx+="$(http_rate "$nginx_port" "$cores" "$clients" "$@") "
    printf '%-5s cores=%s round %s: ours %s nginx %s\n' "$kind" "$cores" "$round" \
      "$(echo "$ours" | awk '{ print $NF }')" "$(echo "$nginx" | awk '{ print $NF }')"
  done
  result[$kind, ours, $cores]=$(median <<< "$ours")
  result[$kind, anchor, $cores]=$(median <<< "$nginx")
}

for cores in "${core_counts[@]}"; do
  cpus=$(first_cpus "$server_cpus" "$cores")
  clients=$(first_cpus "$client_cpus" "$cores")

  start_ours "$cpus"
  start_nginx "$cores" "$cpus"
  http_rate "$ours_port" "$cores" "$clients" > /dev/null # warm-up
  http_rate "$nginx_port" "$cores" "$clients" > /dev/null
  http_rounds http
  # A new connection for every request: what accepting costs, and how well
  # it is spread over the loops.
  http_rounds close -H 'Connection: close'
  stop "$nginx_pid"

  IFS=, read -r -a core_list <<< "$cpus"
  curl -s -X POST --data-binary "@$work/request.json" "http://127.0.0.1:$ours_port/mcp" \
    > "$work/reply.json"
  beast_ports=() beast_pids=()
  for cpu in "${core_list[@]}"; do
    port=$(free_port)
    taskset -c "$cpu" "$build_dir/bench/ws/beast_ws_server" "$port" "$work/reply.json" &
    beast_pids+=($!)
    pids+=($!)
    wait_for_port "$port"
    beast_ports+=("$port")
  done
  ours="" beast=""
  for round in $(seq "$rounds"); do
    ours+="$(ws_rate "$cores" "$clients" "$ours_port") "
    beast+="$(ws_rate "$cores" "$clients" "${beast_ports[@]}") "
    echo "ws    cores=$cores round $round: ours $(echo "$ours" | awk '{ print $NF }') beast $(echo "$beast" | awk '{ print $NF }')"
  done
  result[ws, ours, $cores]=$(median <<< "$ours")
  result[ws, anchor, $cores]=$(median <<< "$beast")
  for pid in "${beast_pids[@]}"; do stop "$pid"; done
  stop "$ours_pid"
done

echo
printf '%-5s %5s %12s %12s %8s %12s %12s\n' "" cores ours anchor ratio "ours gain" "anchor gain"
first=${core_counts[0]}
for kind in http close ws; do
  for cores in "${core_counts[@]}"; do
    awk -v k="$kind" -v c="$cores" -v o="${result[$kind, ours, $cores]}" \
      -v a="${result[$kind, anchor, $cores]}" -v o1="${result[$kind, ours, $first]}" \
      -v a1="${result[$kind, anchor, $first]}" \
      'BEGIN { printf "%-5s %5d %12d %12d %7.2fx %11.2fx %11.2fx\n", k, c, o, a, o / a, o / o1, a / a1 }'
  done
done
echo "anchors: nginx (http, close: a connection per request), one single-thread Beast server per core (ws)"

# User-space instructions per request under callgrind, 1 loop against 2:
# what the loops' hand-offs cost beyond the work itself. Counted from after a
# warm-up to the end of the load.
if [[ ${INSTRUCTIONS:-1} != 0 ]] && command -v valgrind > /dev/null; then
  for loops in 1 2; do
    port=$(free_port)
    MCP_EVENT_LOOPS=$loops MCP_PORT=$port MCP_METRICS_PORT=$(free_port) \
      valgrind --tool=callgrind --callgrind-out-file="$work/callgrind-$loops" "$server" \
      2>> "$work/server.log" &
    loops_pid=$!
    pids+=($!)
    wait_for_port "$port"
    wrk -t2 -c10 -d2s -s bench/http/post.lua "http://127.0.0.1:$port/mcp" > /dev/null
    callgrind_control -z "$loops_pid" > /dev/null
    wrk -t2 -c10 -d"${duration}s" -s bench/http/post.lua "http://127.0.0.1:$port/mcp" \
      > "$work/wrk-$loops"
    callgrind_control -d "$loops_pid" > /dev/null
    requests=$(awk '/requests in/ { print $1 }' "$work/wrk-$loops")
    # Killed, so that the stop adds no dump of its own.
    kill -9 "$loops_pid"
    wait "$loops_pid" 2> /dev/null || true
    awk -v l="$loops" -v r="$requests" \
      '/^(summary|totals):/ && !seen[FILENAME]++ { s += $2 } END { printf "loops=%d: %.0f instructions per request (%d requests)\n", l, s / r, r }' \
      "$work/callgrind-$loops"*
  done
fi
