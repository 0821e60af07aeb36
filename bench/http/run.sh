#!/usr/bin/env bash
# Load benchmark of the HTTP transport: "tools/call" of quillmar/analyze over
# keep-alive connections, the core server against nginx answering the same
# reply bytes on the same path, alternating in one run. The server under test
# runs on one core and wrk on the other.
#
#   bench/http/run.sh                  build in build/, 3 rounds of 10 s each
#   BUILD_DIR=build-x ROUNDS=5 DURATION=20s bench/http/run.sh
#   SERVER_CPU=4 CLIENT_CPU=5 bench/http/run.sh   other cores than 0 and 1
#   MCP_DIALECT=standard bench/http/run.sh   the server in the standard dialect,
#       with HTTP sessions: one session per connection, opened before the
#       load, and each request carries one of their ids (session_post.lua)
#   MCP_DIALECT=standard MCP_HTTP_SESSIONS=off bench/http/run.sh   stateless
set -euo pipefail
cd "$(dirname "$0")/../.."

build_dir=${BUILD_DIR:-build}
rounds=${ROUNDS:-3}
duration=${DURATION:-10s}
connections=64
server_cpu=${SERVER_CPU:-0}
client_cpu=${CLIENT_CPU:-1}

# The load tools are for this benchmark alone, so they are installed here.
missing=()
for package in wrk nginx; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release > /dev/null
cmake --build "$build_dir" --target core-server > /dev/null

work_prefix=quillmar-http-bench
# shellcheck source=bench/lib.sh
source bench/lib.sh

ours_port=$(free_port)
MCP_PORT=$ours_port MCP_METRICS_PORT=$(free_port) \
  taskset -c "$server_cpu" "$build_dir/cmd/core-server/core-server" 2> "$work/server.log" &
pids+=($!)
ours_pid=$!
wait_for_port "$ours_port"
sleep 0.5
idle_rss=$(rss_kib "$ours_pid")

# In the standard dialect with sessions every POST but the first needs the id
# the server issued on initialize.
script=bench/http/post.lua
body_script=$script
request_headers=(-H 'Content-Type: application/json')
if [[ ${MCP_DIALECT:-} == standard ]]; then
  script=bench/http/standard_post.lua
  body_script=$script
fi
if [[ ${MCP_DIALECT:-} == standard && ${MCP_HTTP_SESSIONS:-on} == on ]]; then
  script=bench/http/session_post.lua
  SESSION_IDS=$(for _ in $(seq "$connections"); do open_session "$ours_port"; done | tr '\n' ' ')
  export SESSION_IDS
  request_headers=("${accept_headers[@]}" -H "Mcp-Session-Id: ${SESSION_IDS%% *}")
fi

# nginx answers with exactly the bytes the core server gives for the request.
body=$(sed -n "s/^wrk.body = '\(.*\)'$/\1/p" "$body_script")
reply=$(curl -s -X POST "${request_headers[@]}" --data-binary "$body" \
  "http://127.0.0.1:$ours_port/mcp")
if [[ "$reply" == *"'"* || "$reply" == *'$'* || "$reply" == *'\'* ]]; then
  echo "the reply holds a character the nginx config cannot carry verbatim" >&2
  exit 1
fi
nginx_port=$(free_port)
sed -e "s|@DIR@|$work|g" -e "s|@PORT@|$nginx_port|g" bench/http/nginx.conf.in |
  REPLY="$reply" awk '{ gsub(/@REPLY@/, ENVIRON["REPLY"]); print }' > "$work/nginx.conf"
taskset -c "$server_cpu" nginx -p "$work" -c "$work/nginx.conf" -e "$work/error.log" &
pids+=($!)
wait_for_port "$nginx_port"
nginx_reply=$(curl -s -X POST --data-binary "$body" "http://127.0.0.1:$nginx_port/mcp")
[[ "$nginx_reply" == "$reply" ]] || { echo "nginx answers other bytes" >&2; exit 1; }

# Prints "requests/s p50_ms p99_ms" for one wrk run against a port.
measure() {
  local output
  output=$(taskset -c "$client_cpu" wrk -t1 -c"$connections" -d"$duration" --latency \
    -s "$script" "http://127.0.0.1:$1/mcp")
  if grep -q "Non-2xx" <<< "$output"; then
    echo "non-2xx answers in the run" >&2
    exit 1
  fi
  awk '
    function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /s$/) return v * 1000; return v }
    /^ +50%/ { p50 = ms($2) } /^ +99%/ { p99 = ms($2) } /^Requests\/sec:/ { rps = $2 }
    END { printf "%.0f %.3f %.3f\n", rps, p50, p99 }' <<< "$output"
}

# Warm both up, then alternate.
taskset -c "$client_cpu" wrk -t1 -c"$connections" -d2s -s "$script" "http://127.0.0.1:$ours_port/mcp" > /dev/null
taskset -c "$client_cpu" wrk -t1 -c"$connections" -d2s -s "$script" "http://127.0.0.1:$nginx_port/mcp" > /dev/null
printf "%-6s %-6s %12s %10s %10s\n" round server "requests/s" "p50 ms" "p99 ms"
: > "$work/results"
for round in $(seq "$rounds"); do
  for server in ours nginx; do
    port=$ours_port
    [[ $server == nginx ]] && port=$nginx_port
    read -r rps p50 p99 < <(measure "$port")
    printf "%-6s %-6s %12s %10s %10s\n" "$round" "$server" "$rps" "$p50" "$p99"
    echo "$server $rps $p50 $p99" >> "$work/results"
  done
done

# Medians over the rounds, and the ratios against nginx.
awk -v rss="$idle_rss" '
  function median(list, n,   i, j, t) {
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (list[j] < list[i]) { t = list[i]; list[i] = list[j]; list[j] = t }
    return n % 2 ? list[(n + 1) / 2] : (list[n / 2] + list[n / 2 + 1]) / 2
  }
  { n[$1]++; rps[$1, n[$1]] = $2; p50[$1, n[$1]] = $3; p99[$1, n[$1]] = $4 }
  END {
    for (s in n) {
      for (i = 1; i <= n[s]; i++) { a[i] = rps[s, i]; b[i] = p50[s, i]; c[i] = p99[s, i] }
      mr[s] = median(a, n[s]); m50[s] = median(b, n[s]); m99[s] = median(c, n[s])
    }
    printf "\nmedian  ours %.0f req/s, p50 %.3f ms, p99 %.3f ms\n", mr["ours"], m50["ours"], m99["ours"]
    printf "median  nginx %.0f req/s, p50 %.3f ms, p99 %.3f ms\n", mr["nginx"], m50["nginx"], m99["nginx"]
    printf "ratio   requests/s %.2fx nginx (target >= 0.80), p50 %.2fx nginx (target <= 1.25)\n", mr["ours"] / mr["nginx"], m50["ours"] / m50["nginx"]
    printf "idle    RSS of the core server after start: %.1f MiB (target < 6 MiB)\n", rss / 1024
  }' "$work/results"
