#!/usr/bin/env bash
# Builds the Debian package of the core server and prints its path.
#   scripts/package.sh            Release build of core-server in build-package/
#   scripts/package.sh BUILD_DIR  the same in BUILD_DIR, e.g. the build/ of
#                                 scripts/test.sh, whose core-server is reused
# The package installs /usr/bin/core-server, its manual page, the systemd unit
# /lib/systemd/system/quillmar-core.service and the environment file
# /etc/default/quillmar-core (cmake/Install.cmake).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh >&2

build_dir=${1:-build-package}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr >&2
cmake --build "$build_dir" --target core-server >&2
(cd "$build_dir" && cpack -G DEB >&2)
ls "$(realpath "$build_dir")"/quillmar-core_*_amd64.deb
