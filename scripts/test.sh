#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
#   scripts/test.sh             plain build in build/
#   scripts/test.sh --sanitize  AddressSanitizer + UndefinedBehaviorSanitizer build in build-sanitize/
#   scripts/test.sh --clang     plain build with clang 16 in build-clang/
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

# The official MCP clients that tests/mcp_clients drives the server with,
# pinned by its lock file and installed again only when that changed. Without
# the npm registry they cannot be installed, and their tests skip.
clients=tests/mcp_clients
if ! cmp -s "$clients/package-lock.json" "$clients/node_modules/.installed-lock.json"; then
  if ! command -v npm >/dev/null; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends npm
  fi
  if (cd "$clients" && npm ci --no-audit --no-fund --fetch-timeout=30000 --fetch-retries=1); then
    cp "$clients/package-lock.json" "$clients/node_modules/.installed-lock.json"
  else
    echo "npm ci failed in $clients: the MCP client tests will be skipped"
  fi
fi

build_dir=build
cmake_args=(-G Ninja -DCMAKE_BUILD_TYPE=Release)
if [[ "${1:-}" == "--sanitize" ]]; then
  build_dir=build-sanitize
  # The benchmark programs run only in their own scripts, and the other
  # builds keep them compilable; built with the sanitizers they take longest.
  cmake_args=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLMAR_SANITIZE=ON -DQUILLMAR_BENCH=OFF)
  # Any sanitizer report fails the test that triggered it.
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
elif [[ "${1:-}" == "--clang" ]]; then
  build_dir=build-clang
  cmake_args+=(-DCMAKE_CXX_COMPILER=clang++-16)
fi

cmake -S . -B "$build_dir" "${cmake_args[@]}"
cmake --build "$build_dir"
ctest --test-dir "$build_dir" --output-on-failure -j "$(nproc)"
