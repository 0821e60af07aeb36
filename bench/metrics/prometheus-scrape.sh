#!/usr/bin/env bash
# Has a real Prometheus server scrape the metrics listener of the core server,
# both on loopback, and asks Prometheus's HTTP API what it stored: the target
# must be up and the process and C++ runtime series must be there. Not part
# of CI: it needs the Debian package prometheus and takes a few seconds.
#
#   bench/metrics/prometheus-scrape.sh              build in build/, text format
#   BUILD_DIR=build-x bench/metrics/prometheus-scrape.sh
#   PROTOBUF=1 bench/metrics/prometheus-scrape.sh   Prometheus asks for protobuf
set -euo pipefail
cd "$(dirname "$0")/../.."

build_dir=${BUILD_DIR:-build}
scrapes=${SCRAPES:-3}

for tool in prometheus curl jq python3; do
  command -v "$tool" > /dev/null || { echo "$tool is not installed" >&2; exit 1; }
done

cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release > /dev/null
cmake --build "$build_dir" --target core-server > /dev/null

work_prefix=quillmar-prometheus
# shellcheck source=bench/lib.sh
source bench/lib.sh

# Retries `check` (a function name) every 0.2 s for up to `seconds`.
wait_until() {
  local seconds=$1 check=$2
  for _ in $(seq $((seconds * 5))); do
    "$check" && return 0
    sleep 0.2
  done
  echo "gave up waiting: $check" >&2
  return 1
}

metrics_port=$(free_port)
MCP_PORT=$(free_port) MCP_METRICS_PORT=$metrics_port \
  "$build_dir/cmd/core-server/core-server" 2> "$work/server.log" &
pids+=($!)

# Prometheus refuses a scrape timeout above the interval, so both are 1 s.
cat > "$work/prometheus.yml" << CONFIG
global:
  scrape_interval: 1s
  scrape_timeout: 1s
scrape_configs:
  - job_name: quillmar-core
    static_configs:
      - targets: ["127.0.0.1:$metrics_port"]
CONFIG

# Native histograms make Prometheus ask for the protobuf format first.
features=()
[[ ${PROTOBUF:-0} == 1 ]] && features=(--enable-feature=native-histograms)
api="http://127.0.0.1:$(free_port)"
prometheus --config.file="$work/prometheus.yml" --storage.tsdb.path="$work/data" \
  --web.listen-address="${api#http://}" "${features[@]}" 2> "$work/prometheus.log" &
pids+=($!)

query() { curl -sf "$api/api/v1/query" --data-urlencode "query=$1" | jq -c '.data.result'; }
target_json() { curl -sf "$api/api/v1/targets" | jq -c '.data.activeTargets[0] // empty'; }
target_up() { [[ $(target_json | jq -r '.health // empty') == up ]]; }
# A few scrapes, as the server itself counted them, so that every series
# checked below has been stored.
scraped_enough() {
  local count
  count=$(query 'quillmar_metrics_scrapes_total{code="200"}' | jq -r '.[0].value[1] // 0')
  ((${count%.*} >= scrapes))
}

if ! wait_until 30 target_up; then
  echo "--- target: $(target_json)"
  echo "--- server log"; cat "$work/server.log"
  echo "--- prometheus log"; tail -20 "$work/prometheus.log"
  exit 1
fi
wait_until 30 scraped_enough

echo "target: $(target_json | jq -c '{scrapeUrl, health, lastError, lastScrapeDuration}')"
status=0
for series in process_resident_memory_bytes cxx_info cxx_threads \
  'quillmar_metrics_scrapes_total{code="200"}' quillmar_metrics_scrapes_in_flight; do
  result=$(query "$series")
  echo "$series: $(jq -c '[.[] | {metric, value: .value[1]}]' <<< "$result")"
  [[ $(jq length <<< "$result") -gt 0 ]] || status=1
done
echo "server log:"
cat "$work/server.log"
exit "$status"
