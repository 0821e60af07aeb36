#!/usr/bin/env bash
# Checks the conformance server with the Node.js that tests/mcp_clients/runtime
# pins, or exits 77 (the test's skip code) when `npm ci` could not install
# the packages of this folder.
#   tests/conformance/run.sh suite <conformance-server> <results-dir>
#     the official conformance suite's 2025-11-25 requirement set over HTTP on
#     a free loopback port; fails on any failing check that
#     expected-failures.yaml does not name and on any entry there that passes
#   tests/conformance/run.sh stdio <conformance-server>
#     the checks of stdio.mjs over standard input and output
set -euo pipefail
cd "$(dirname "$0")"
mode=$1
server=$2
node=../mcp_clients/runtime/node_modules/.bin/node
suite=node_modules/@modelcontextprotocol/conformance/dist/index.js
if [[ ! -x $node || ! -f $suite || ! -d node_modules/@modelcontextprotocol/sdk ]]; then
  echo "the conformance suite is not installed (npm registry unreachable?): skipping"
  exit 77
fi
if [[ $mode == stdio ]]; then exec "$node" stdio.mjs "$server"; fi
results=$3

server_pid=
stop_server() { if [[ -n $server_pid ]]; then kill "$server_pid" 2>/dev/null || true; fi; }
trap stop_server EXIT

free_port() {
  "$node" -e 'const s = require("net").createServer().listen(0, "127.0.0.1", () => {
    console.log(s.address().port); s.close(); });'
}

# Whether process `pid` itself listens on TCP `port`: another test may have
# taken the port between our choice and the server's start, and answering
# on it is then no proof.
listens_on() {
  local pid=$1 port=$2 inodes fd link
  inodes=$(awk -v port=":$(printf '%04X' "$port")" '$4 == "0A" && substr($2, length($2) - 4) == port {
    print $10 }' /proc/net/tcp /proc/net/tcp6 2>/dev/null)
  for fd in /proc/"$pid"/fd/*; do
    link=$(readlink "$fd" 2>/dev/null) || continue
    if [[ $link == socket:* ]] && grep -qx "${link//[^0-9]/}" <<<"$inodes"; then return 0; fi
  done
  return 1
}

# Starts the server on a free port and waits until it listens, at most 5 s
# a try; a server that lost its port exits, and another port is tried.
start_server() {
  local attempt deadline
  for attempt in 1 2 3; do
    port=$(free_port)
    MCP_PORT=$port "$server" 2>"$results/server.log" &
    server_pid=$!
    deadline=$((SECONDS + 5))
    while ((SECONDS < deadline)) && kill -0 "$server_pid" 2>/dev/null; do
      if listens_on "$server_pid" "$port"; then return 0; fi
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
