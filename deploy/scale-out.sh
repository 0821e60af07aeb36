#!/usr/bin/env bash
# The scale-out recipe, run for real on loopback: two core server instances
# behind nginx (deploy/nginx), scraped by Prometheus (deploy/prometheus) every
# second, under load through nginx (deploy/load.py: HTTP and WebSocket
# clients). Each instance in turn is stopped with SIGTERM, must exit 0 within
# its grace, and is started again on the same ports; the next roll waits
# until nginx sends it requests and Prometheus scrapes it again.
#
# It passes when no HTTP request failed, every WebSocket client that was on a
# stopped instance was closed with 1001 and went on after reconnecting, and
# Prometheus sees both instances up at the end. Then both instances serve
# the standard dialect, with HTTP sessions (each client's requests all
# answered by the instance that issued its session, by nginx's affinity)
# and without. About a minute.
#
#   deploy/scale-out.sh [CORE_SERVER]   default build/cmd/core-server/core-server
#   ROUNDS=3 deploy/scale-out.sh        rolls of both instances (2)
#   KEEP_WORK=1 deploy/scale-out.sh     keeps its scratch folder (logs, nginx's access log)
set -euo pipefail
cd "$(dirname "$0")/.."

binary=$(realpath "${1:-build/cmd/core-server/core-server}")
rounds=${ROUNDS:-2}
grace=10
settle=3 # seconds of load on both instances between rolls
python=/usr/bin/python3

for tool in nginx prometheus curl "$python"; do
  command -v "$tool" > /dev/null || { echo "$tool is not installed (scripts/install-deps.sh)" >&2; exit 1; }
done
[[ -x $binary ]] || { echo "no server binary at $binary" >&2; exit 1; }

work=$(mktemp -d /tmp/quillmar-scale-out-XXXXXX)
declare -A pids
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2> /dev/null || true; done
  wait 2> /dev/null || true
  [[ -n ${KEEP_WORK:-} ]] || rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  "$python" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Retries the command given every 0.1 s for up to `seconds`.
wait_until() {
  local seconds=$1
  shift
  local deadline=$((SECONDS + seconds))
  until "$@" 2> /dev/null; do
    ((SECONDS < deadline)) || { echo "gave up waiting: $*" >&2; return 1; }
    sleep 0.1
  done
}

listening() { (exec 3<> "/dev/tcp/127.0.0.1/$1"); }

now() { date +%s.%N; }
seconds_since() { "$python" -c "import sys; print(f'{float(sys.argv[2]) - float(sys.argv[1]):.2f}')" "$1" "$(now)"; }

show_logs() {
  for log in "$work"/*.log "$work"/nginx/error.log; do
    echo "--- $log"
    tail -20 "$log"
  done
}

declare -A mcp_port metrics_port
for instance in 1 2; do
  mcp_port[$instance]=$(free_port)
  metrics_port[$instance]=$(free_port)
done

# start_instance N [VARIABLE=VALUE...]
start_instance() {
  MCP_PORT=${mcp_port[$1]} MCP_METRICS_PORT=${metrics_port[$1]} MCP_SHUTDOWN_GRACE=$grace \
    MCP_SESSION_ID_PREFIX="$1-" env "${@:2}" "$binary" 2>> "$work/instance$1.log" &
  pids[instance$1]=$!
  wait_until 10 listening "${mcp_port[$1]}"
  wait_until 10 listening "${metrics_port[$1]}"
}
start_instance 1
start_instance 2

nginx_port=$(free_port)
mkdir -p "$work/nginx"
sed -e "s|@DIR@|$work/nginx|g" -e "s|@PORT@|$nginx_port|g" \
  -e "s|@UPSTREAM_1@|127.0.0.1:${mcp_port[1]}|g" -e "s|@UPSTREAM_2@|127.0.0.1:${mcp_port[2]}|g" \
  deploy/nginx/nginx.conf.in > "$work/nginx/nginx.conf"
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" &
pids[nginx]=$!
wait_until 10 listening "$nginx_port"

# The example prometheus.yml, scraping these two instances every second.
mkdir -p "$work/prometheus"
"$python" - deploy/prometheus/prometheus.yml "$work/prometheus/prometheus.yml" \
  "127.0.0.1:${metrics_port[1]}" "127.0.0.1:${metrics_port[2]}" << 'PYTHON'
import os, sys, yaml
source, target, *targets = sys.argv[1:]
with open(source) as file:
    config = yaml.safe_load(file)
config["global"].update(scrape_interval="1s", scrape_timeout="1s", evaluation_interval="1s")
config["rule_files"] = [os.path.join(os.path.dirname(os.path.abspath(source)), rule)
                        for rule in config["rule_files"]]
(job,) = config["scrape_configs"]
job["static_configs"] = [{"targets": targets}]
with open(target, "w") as file:
    yaml.safe_dump(config, file)
PYTHON
api="http://127.0.0.1:$(free_port)"
prometheus --config.file="$work/prometheus/prometheus.yml" --storage.tsdb.path="$work/prometheus/data" \
  --web.listen-address="${api#http://}" 2> "$work/prometheus.log" &
pids[prometheus]=$!

# Prints the JSON result of a PromQL query.
query() { curl -sf "$api/api/v1/query" --data-urlencode "query=$1"; }
# Succeeds when the query gives exactly `count` series.
query_finds() {
  query "$2" | "$python" -c 'import json, sys; sys.exit(len(json.load(sys.stdin)["data"]["result"]) != int(sys.argv[1]))' "$1"
}
wait_until 30 query_finds 2 'up{job="quillmar-core"} == 1'

# Succeeds when nginx has had instance $1 alone answer a request since byte
# $2 of its access log.
nginx_uses() {
  grep -q "\"POST /mcp HTTP/1.1\" 200 upstream=\"127.0.0.1:${mcp_port[$1]}\" " \
    < <(tail -c +"$(($2 + 1))" "$work/nginx/access.log")
}

"$python" deploy/load.py "http://127.0.0.1:$nginx_port" "$work/status.json" --limit 180 \
  > "$work/load.out" 2> "$work/load.log" &
pids[load]=$!
wait_until 10 test -s "$work/status.json"
sleep "$settle"

roll_figures=()
roll=0
for ((round = 1; round <= rounds; round++)); do
  for instance in 1 2; do
    roll=$((roll + 1))
    cp "$work/status.json" "$work/before-roll$roll.json"
    started=$(now)
    kill -TERM "${pids[instance$instance]}"
    status=0
    wait "${pids[instance$instance]}" || status=$?
    stopped=$(seconds_since "$started")
    if ((status != 0)); then
      echo "roll $roll: instance $instance exited with status $status after SIGTERM" >&2
      show_logs
      exit 1
    fi
    restarted_at=$(date +%s)
    log_offset=$(stat -c %s "$work/nginx/access.log")
    start_instance "$instance"
    if ! wait_until 30 nginx_uses "$instance" "$log_offset" ||
      ! wait_until 30 query_finds 1 "up{instance=\"127.0.0.1:${metrics_port[$instance]}\"} == 1
          and on (instance) process_start_time_seconds >= $((restarted_at - 1))"; then
      show_logs
      exit 1
    fi
    roll_figures+=("roll $roll (instance $instance): stopped in ${stopped}s, back in nginx and Prometheus after $(seconds_since "$started")s")
    sleep "$settle"
    cp "$work/status.json" "$work/after-roll$roll.json"
  done
done

sleep "$settle"
kill -INT "${pids[load]}"
wait "${pids[load]}"
unset 'pids[load]'
retried=$(grep -c 'POST /mcp .* upstream="[^"]*, ' "$work/nginx/access.log" || true)

printf '%s\n' "${roll_figures[@]}"
# Why nginx gave up on an instance: refused connects and connections closed
# under a request.
echo "nginx's upstream errors:"
grep -o '\(connect\|recv\|writev\|readv\)() failed ([^)]*)\|upstream prematurely closed connection' \
  "$work/nginx/error.log" | sort | uniq -c || true
verdict=0
"$python" - "$work" "$roll" "$retried" << 'PYTHON' || verdict=1
import json, sys
work, rolls, retried = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
def load(name):
    with open(f"{work}/{name}.json") as file:
        return json.load(file)
final = load("status")
clients = range(len(final["ws_messages"]))
print(f"HTTP: {final['http_ok']} requests served, {final['http_failed']} failed, "
      f"{retried} retried by nginx on the other instance")
print(f"WebSocket: {sum(final['ws_messages'])} messages answered, {final['ws_failed']} failed, "
      f"{sum(final['ws_going_away'])} reconnects after 1001, "
      f"{final['ws_resent']} of them with the request then unanswered sent again")
problems = [f"failure: {failure}" for failure in final["failures"]]
for roll in range(1, rolls + 1):
    before, after = load(f"before-roll{roll}"), load(f"after-roll{roll}")
    moved = [c for c in clients if after["ws_going_away"][c] > before["ws_going_away"][c]]
    print(f"roll {roll}: WebSocket clients closed with 1001 and reconnected: {len(moved)}")
    # From the second roll on, every client is on the instance just stopped:
    # the one before moved them all onto it.
    if roll > 1 and len(moved) != len(clients):
        problems.append(f"roll {roll}: only clients {moved} were moved")
last = load(f"after-roll{rolls}")
stalled = [c for c in clients if final["ws_messages"][c] <= last["ws_messages"][c]]
if stalled:
    problems.append(f"WebSocket clients {stalled} got no answer after the last roll")
if final["http_ok"] == 0 or sum(final["ws_messages"]) == 0:
    problems.append("no load went through")
for problem in problems:
    print(problem)
sys.exit(1 if problems or final["http_failed"] or final["ws_failed"] else 0)
PYTHON

# Both instances up, and the rules evaluated on what was scraped.
query_finds 2 'up{job="quillmar-core"} == 1' || { echo "Prometheus does not see both instances up"; verdict=1; }
query_finds 2 'instance:quillmar_open_fds:ratio' || { echo "the recording rules recorded nothing"; verdict=1; }
query_finds 0 'ALERTS{alertstate="firing"}' || { echo "alerts fire: $(query ALERTS)"; verdict=1; }
echo "Prometheus: $(query 'up{job="quillmar-core"}' | "$python" -c '
import json, sys
results = json.load(sys.stdin)["data"]["result"]
print(", ".join(r["metric"]["instance"] + " up=" + r["value"][1] for r in results))')"

# The standard dialect behind the same nginx, with HTTP sessions (each
# client's requests must all reach the instance that issued its session) and
# without (every request balanced): both instances restarted in each form.
sessions_check() {
  for instance in 1 2; do
    kill -TERM "${pids[instance$instance]}"
    wait "${pids[instance$instance]}" || true
    start_instance "$instance" MCP_DIALECT=standard "MCP_HTTP_SESSIONS=$1"
  done
  local offset
  offset=$(stat -c %s "$work/nginx/access.log")
  "$python" - "$nginx_port" "$1" << 'PYTHON' || return 1
import http.client, json, sys
port, sessions = int(sys.argv[1]), sys.argv[2] == "on"
def post(message, session=None):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    headers = {"Content-Type": "application/json", "Accept": "application/json, text/event-stream"}
    if session:
        headers["Mcp-Session-Id"] = session
    connection.request("POST", "/mcp", json.dumps(message), headers)
    response = connection.getresponse()
    response.read()
    connection.close()
    return response.status, response.getheader("Mcp-Session-Id")
initialize = {"jsonrpc": "2.0", "id": 1, "method": "initialize",
              "params": {"protocolVersion": "2025-11-25", "capabilities": {},
                         "clientInfo": {"name": "scale-out", "version": "1"}}}
problems = []
for client in range(16):
    status, session = post(initialize)
    if status != 200 or bool(session) != sessions:
        problems.append(f"initialize: {status}, session {session!r}")
        continue
    if session:
        post({"jsonrpc": "2.0", "method": "notifications/initialized"}, session)
    statuses = [post({"jsonrpc": "2.0", "id": 2 + i, "method": "ping"}, session)[0] for i in range(10)]
    if set(statuses) != {200}:
        problems.append(f"client {client}: pings answered {statuses}")
print(f"sessions {sys.argv[2]}: 16 clients, {len(problems)} problems", *problems, sep="\n")
sys.exit(1 if problems else 0)
PYTHON
  for instance in 1 2; do
    nginx_uses "$instance" "$offset" || { echo "sessions $1: instance $instance got no request"; return 1; }
  done
}
sessions_check on || verdict=1
sessions_check off || verdict=1

((verdict == 0)) || { show_logs; echo "scale-out: FAILED"; exit 1; }
echo "scale-out: passed"
