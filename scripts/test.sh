#!/usr/bin/env bash
# Installs what is missing, builds and runs the tests: every one, or with --tsan a few suites.
#   scripts/test.sh             plain build in build/ (preset release)
#   scripts/test.sh --sanitize  AddressSanitizer + UndefinedBehaviorSanitizer build in build-sanitize/
#   scripts/test.sh --clang     plain build with clang 16 in build-clang/
#   scripts/test.sh --tsan      ThreadSanitizer build with clang 16 in build-tsan/: the server
#                               and the suites of what runs on several threads (server,
#                               metrics, http, websocket, standard), every server on four loops
set -euo pipefail
cd "$(dirname "$0")/.."

# The presets of CMakePresets.json: the sanitizers' ones leave the benchmark
# programs out (they run only in their own scripts, and the other builds keep
# them compilable) and make any sanitizer report fail its test.
# ThreadSanitizer's builds and runs only the suites where threads meet, so
# that it stays quick enough for every CI run.
preset=release
case "${1:-}" in
  --sanitize) preset=sanitize ;;
  --clang) preset=clang ;;
  --tsan) preset=tsan ;;
esac

scripts/install-deps.sh

# The npm packages of the tests that run official MCP software against the
# servers: the clients of tests/mcp_clients and the conformance suite of
# tests/conformance. Each folder is pinned by its lock file and installed
# again only when its lock or the Node.js runtime's changed. Without the npm
# registry they cannot be installed, and their tests skip.
install_node_packages() {
  local runtime=tests/mcp_clients/runtime
  local npm_options=(--no-audit --no-fund --fetch-timeout=30000 --fetch-retries=1)
  local folder runtime_fresh=false
  for folder in "$@"; do
    local installed=$folder/node_modules/.installed-locks
    local locks
    locks=$(cat "$runtime/package-lock.json" "$folder/package-lock.json")
    if [[ -x $runtime/node_modules/.bin/node && -f $installed &&
      "$(cat "$installed")" == "$locks" ]]; then
      continue
    fi
    if ! command -v npm >/dev/null; then scripts/install-deps.sh npm; fi
    # npm weighs each package's engines against the Node.js that runs npm,
    # and Debian's is older than the packages want: the pinned Node.js comes
    # first, and the packages are installed with it.
    local npm_cli node_bin
    npm_cli=$(readlink -f "$(command -v npm)")
    node_bin=$(cd "$runtime" && pwd)/node_modules/.bin
    if { $runtime_fresh || (cd "$runtime" && npm ci "${npm_options[@]}"); } &&
      (cd "$folder" && PATH="$node_bin:$PATH" "$node_bin/node" "$npm_cli" ci "${npm_options[@]}"); then
      runtime_fresh=true
      printf '%s' "$locks" >"$installed"
    else
      echo "npm ci failed in $folder: its tests will be skipped"
    fi
  done
}
if [[ $preset != tsan ]]; then install_node_packages tests/mcp_clients tests/conformance; fi

cmake --preset "$preset"
cmake --build --preset "$preset"
ctest --preset "$preset" -j "$(nproc)"
# The servers above ran one event loop per core; the suites that speak to the
# server run once more with a single loop, in the plain build alone.
if [[ -z "${1:-}" ]]; then
  QUILLMAR_TEST_EVENT_LOOPS=1 ctest --preset "$preset" -j "$(nproc)" -L '^(http|websocket|standard)$'
fi
