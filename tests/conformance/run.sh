#!/usr/bin/env bash
# Runs the official MCP conformance suite's 2025-11-25 requirement set
# against the conformance server on a free loopback port, with the Node.js
# that tests/mcp_clients/runtime pins; fails on any failing check that
# expected-failures.yaml does not name and on any entry there that passes.
# Exits 77 (the test's skip code) when `npm ci` could not install the suite.
#   tests/conformance/run.sh <conformance-server> <results-dir>
set -euo pipefail
cd "$(dirname "$0")"
server=$1
results=$2
node=../mcp_clients/runtime/node_modules/.bin/node
suite=node_modules/@modelcontextprotocol/conformance/dist/index.js
if [[ ! -x $node || ! -f $suite ]]; then
  echo "the conformance suite is not installed (npm registry unreachable?): skipping"
  exit 77
fi

server_pid=
stop_server() { if [[ -n $server_pid ]]; then kill "$server_pid" 2>/dev/null || true; fi; }
trap stop_server EXIT

free_port() {
  "$node" -e 'const s = require("net").createServer().listen(0, "127.0.0.1", () => {
    console.log(s.address().port); s.close(); });'
}

# Starts the server on a free port and waits until it accepts, at most 5 s;
# a port taken meanwhile by someone else makes the server exit, and another
# port is tried.
start_server() {
  local attempt
  for attempt in 1 2 3; do
    port=$(free_port)
    MCP_PORT=$port "$server" 2>"$results/server.log" &
    server_pid=$!
    local deadline=$((SECONDS + 5))
    while ((SECONDS < deadline)) && kill -0 "$server_pid" 2>/dev/null; do
      if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
      sleep 0.1
    done
    stop_server
    echo "the conformance server did not start on port $port (attempt $attempt)"
  done
  return 1
}

rm -rf "$results"
mkdir -p "$results"
start_server
"$node" "$suite" server --url "http://127.0.0.1:$port/mcp" --requirements 2025-11-25 \
  --expected-failures expected-failures.yaml --timeout 10000 -o "$results"
