#!/usr/bin/env bash
# Runs one scenario of clients.mjs with the Node.js that runtime/ pins, or
# exits 77 (the test's skip code) when `npm ci` could not install the clients.
#   tests/mcp_clients/run.sh <scenario> <core-server>
set -euo pipefail
cd "$(dirname "$0")"
if [[ ! -x runtime/node_modules/.bin/node || ! -d node_modules/@modelcontextprotocol/sdk ]]; then
  echo "the MCP clients are not installed (npm registry unreachable?): skipping"
  exit 77
fi
exec runtime/node_modules/.bin/node clients.mjs "$@"
