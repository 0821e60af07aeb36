#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
#   scripts/test.sh             plain build in build/ (preset release)
#   scripts/test.sh --sanitize  AddressSanitizer + UndefinedBehaviorSanitizer build in build-sanitize/
#   scripts/test.sh --clang     plain build with clang 16 in build-clang/
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

# The official MCP clients that tests/mcp_clients drives the server with,
# pinned by its lock files and installed again only when one changed. Without
# the npm registry they cannot be installed, and their tests skip.
install_mcp_clients() {
  local clients=tests/mcp_clients
  local installed=$clients/node_modules/.installed-locks
  local locks
  locks=$(cat "$clients/runtime/package-lock.json" "$clients/package-lock.json")
  if [[ -x $clients/runtime/node_modules/.bin/node && -f $installed &&
    "$(cat "$installed")" == "$locks" ]]; then
    return
  fi
  if ! command -v npm >/dev/null; then scripts/install-deps.sh npm; fi
  local npm_options=(--no-audit --no-fund --fetch-timeout=30000 --fetch-retries=1)
  # npm weighs each package's engines against the Node.js that runs npm, and
  # Debian's is older than the clients want: the pinned Node.js comes first,
  # and the clients are installed with it.
  local npm_cli node_bin
  npm_cli=$(readlink -f "$(command -v npm)")
  node_bin=$(cd "$clients/runtime" && pwd)/node_modules/.bin
  if (cd "$clients/runtime" && npm ci "${npm_options[@]}") &&
    (cd "$clients" && PATH="$node_bin:$PATH" "$node_bin/node" "$npm_cli" ci "${npm_options[@]}"); then
    printf '%s' "$locks" >"$installed"
  else
    echo "npm ci failed in $clients: the MCP client tests will be skipped"
  fi
}
install_mcp_clients

# The presets of CMakePresets.json: the sanitizers' one leaves the benchmark
# programs out (they run only in their own scripts, and the other builds keep
# them compilable) and makes any sanitizer report fail its test.
preset=release
if [[ "${1:-}" == "--sanitize" ]]; then
  preset=sanitize
elif [[ "${1:-}" == "--clang" ]]; then
  preset=clang
fi

cmake --preset "$preset"
cmake --build --preset "$preset"
ctest --preset "$preset" -j "$(nproc)"
