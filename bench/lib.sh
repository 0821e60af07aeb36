# Shared by the benchmark scripts: a scratch folder and the processes started
# there, both gone when the script ends, and helpers for loopback ports.
# Source it after setting `work_prefix`; add started processes to `pids`.

work=$(mktemp -d "/tmp/${work_prefix:-quillmar-bench}-XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2> /dev/null || true; done
  wait 2> /dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

wait_for_port() {
  for _ in $(seq 100); do
    (exec 3<> "/dev/tcp/127.0.0.1/$1") 2> /dev/null && return 0
    sleep 0.05
  done
  echo "nothing listens on port $1" >&2
  return 1
}

rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }

# Opens an HTTP session of the standard dialect on `port` (initialize, then
# notifications/initialized) and prints the Mcp-Session-Id it was given.
accept_headers=(-H 'Content-Type: application/json' -H 'Accept: application/json, text/event-stream')
open_session() {
  local initialize id
  initialize='{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}}'
  id=$(curl -s -D - -o /dev/null -X POST "${accept_headers[@]}" --data-binary "$initialize" \
    "http://127.0.0.1:$1/mcp" | tr -d '\r' | awk 'tolower($1) == "mcp-session-id:" { print $2 }')
  curl -s -o /dev/null -X POST "${accept_headers[@]}" -H "Mcp-Session-Id: $id" \
    --data-binary '{"jsonrpc":"2.0","method":"notifications/initialized"}' "http://127.0.0.1:$1/mcp"
  echo "$id"
}
