#!/usr/bin/env bash
# Builds the Debian packages of the core server and of its MCP library, and
# prints their paths, the server's first.
#   scripts/package.sh            Release build (preset package) in build-package/
#   scripts/package.sh BUILD_DIR  the same in BUILD_DIR, e.g. the build/ of
#                                 scripts/test.sh, whose core-server is reused
# quillmar-core installs /usr/bin/core-server, its manual page, the systemd
# unit /lib/systemd/system/quillmar-core.service and the environment file
# /etc/default/quillmar-core; libquillmar-mcp-dev the library's headers,
# archives and CMake package (cmake/Install.cmake).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh >&2

build_dir=${1:-build-package}
cmake --preset package -B "$build_dir" >&2
cmake --build "$build_dir" --target core-server mcp_transport >&2
(cd "$build_dir" && cpack -G DEB >&2)
for package in quillmar-core libquillmar-mcp-dev; do
  ls "$(realpath "$build_dir")/${package}"_*_amd64.deb
done
