#!/usr/bin/env bash
# Builds the fully static core-server (-DQUILLMAR_STATIC=ON) in build-static/
# and runs it, as root, in a root that holds nothing else
# (tests/deploy/static_chroot_test.sh) and as the container image whose
# `prebuilt` stage takes it from there (tests/deploy/container_test.sh). The
# Containerfile's default way builds the same program with the same commands.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake --preset static
cmake --build --preset static
ctest --preset static
