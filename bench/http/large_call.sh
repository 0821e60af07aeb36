#!/usr/bin/env bash
# Load benchmark of a large request: "tools/call" of quillmar/analyze with a
# `content` argument of about 100 KB of source text (line ends, quotes and
# tabs, so escapes all through it) over keep-alive connections. Each server
# given runs in turn on the same core, with wrk on another, alternating in one
# run, so that two builds are measured under the same load on the machine.
#
#   bench/http/large_call.sh [core-server ...]   default: build/cmd/core-server/core-server
#   ROUNDS=5 DURATION=20s CONTENT_BYTES=1048576 bench/http/large_call.sh old/core-server new/core-server
set -euo pipefail
cd "$(dirname "$0")/../.."

rounds=${ROUNDS:-3}
duration=${DURATION:-10s}
content_bytes=${CONTENT_BYTES:-102400}
connections=16
server_cpu=0
client_cpu=1
servers=("$@")
((${#servers[@]})) || servers=(build/cmd/core-server/core-server)

command -v wrk > /dev/null || {
  echo "wrk is needed: apt-get install wrk" >&2
  exit 1
}

work_prefix=quillmar-large-call-bench
# shellcheck source=bench/lib.sh
source bench/lib.sh

python3 - "$content_bytes" > "$work/body.json" << 'PY'
import json, sys
line = '\tif (value != "quoted") { return fmt.Sprintf("%d items", count) } // caf\u00e9\n'
content = (line * (int(sys.argv[1]) // len(line) + 1))[: int(sys.argv[1])]
print(json.dumps({"jsonrpc": "2.0", "id": "7", "method": "tools/call",
                  "params": {"name": "quillmar/analyze",
                             "arguments": {"filePath": "src/main.go", "content": content}}},
                 ensure_ascii=False, separators=(",", ":")), end="")
PY
cat > "$work/post.lua" << 'LUA'
wrk.method = "POST"
wrk.path = "/mcp"
wrk.headers["Content-Type"] = "application/json"
local file = io.open(os.getenv("BODY_FILE"), "rb")
wrk.body = file:read("*a")
file:close()
LUA
export BODY_FILE="$work/body.json"

ports=()
for server in "${servers[@]}"; do
  port=$(free_port)
  MCP_PORT=$port MCP_METRICS_PORT=$(free_port) taskset -c "$server_cpu" "$server" \
    2> "$work/server-${#ports[@]}.log" &
  pids+=($!)
  wait_for_port "$port"
  status=$(curl -s -o /dev/null -w '%{http_code}' -X POST -H 'Content-Type: application/json' \
    --data-binary "@$work/body.json" "http://127.0.0.1:$port/mcp")
  [[ $status == 200 ]] || { echo "$server answers $status" >&2; exit 1; }
  ports+=("$port")
done

# Prints the requests per second of one wrk run against a port.
measure() {
  local output
  output=$(taskset -c "$client_cpu" wrk -t1 -c"$connections" -d"$1" -s "$work/post.lua" \
    "http://127.0.0.1:$2/mcp")
  if grep -q "Non-2xx" <<< "$output"; then
    echo "non-2xx answers in the run" >&2
    exit 1
  fi
  awk '/^Requests\/sec:/ { printf "%.0f\n", $2 }' <<< "$output"
}

for port in "${ports[@]}"; do measure 2s "$port" > /dev/null; done
printf "%-6s %-50s %12s\n" round server "requests/s"
for round in $(seq "$rounds"); do
  for i in "${!servers[@]}"; do
    rps=$(measure "$duration" "${ports[$i]}")
    printf "%-6s %-50s %12s\n" "$round" "${servers[$i]}" "$rps"
    echo "$i $rps" >> "$work/results"
  done
done

echo
for i in "${!servers[@]}"; do
  median=$(awk -v i="$i" '$1 == i { print $2 }' "$work/results" | sort -n |
    awk '{ v[NR] = $1 } END { print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }')
  printf "median %-50s %12s requests/s\n" "${servers[$i]}" "$median"
done
