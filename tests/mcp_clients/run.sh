#!/usr/bin/env bash
# Runs one client scenario with the Node.js that runtime/ pins, or exits 77
# (the test's skip code) when `npm ci` could not install the clients. The
# mcp-remote-* scenarios live in mcp_remote.mjs, the others in clients.mjs.
#   tests/mcp_clients/run.sh <scenario> <core-server>
set -euo pipefail
cd "$(dirname "$0")"
script=clients.mjs
package=@modelcontextprotocol/sdk
if [[ $1 == mcp-remote-* ]]; then
  script=mcp_remote.mjs
  package=mcp-remote
fi
if [[ ! -x runtime/node_modules/.bin/node || ! -d node_modules/@modelcontextprotocol/sdk || ! -d node_modules/$package ]]; then
  echo "the MCP clients are not installed (npm registry unreachable?): skipping"
  exit 77
fi
exec runtime/node_modules/.bin/node "$script" "$@"
