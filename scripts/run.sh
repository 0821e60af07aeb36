#!/usr/bin/env bash
# Installs what is missing, builds the server and runs it in the foreground.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake --preset release
cmake --build --preset release --target core-server
exec build/cmd/core-server/core-server
