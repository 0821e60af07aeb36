#!/usr/bin/env bash
# Installs every Debian package that building, testing and benchmarking need,
# and the packages named as arguments.
# Quick when everything is already there: apt is only asked when a package is missing.
# apt's progress goes to a log that is shown only when the install fails.
set -euo pipefail

packages=(
  g++ clang-16 libclang-rt-16-dev cmake ninja-build pkg-config clang-format
  libboost1.81-dev zlib1g-dev libprotobuf-dev protobuf-compiler
  libgtest-dev libgmock-dev libbenchmark-dev rapidjson-dev
  python3 python3-websockets python3-yaml prometheus nginx
  dpkg-dev file systemd strace curl
  # llvm-symbolizer, which names the functions and lines of the reports of
  # clang's sanitizers (scripts/test.sh --tsan, scripts/fuzz.sh); clang 16's
  # runtime would look for an llvm-symbolizer-16, which Debian's clang-16
  # does not bring.
  llvm
  # The public JSON Schema test suite, for tests/protocol/json_schema_suite_test.cc.
  json-schema-test-suite
  # The container image test (tests/deploy/container_test.sh): about 22 MB
  # to fetch and 96 MB installed, with iptables and the network plugins.
  podman runc
  "$@"
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  log=$(mktemp)
  if ! { apt-get update -qq && apt-get install -y -qq --no-install-recommends "${missing[@]}"; } \
    >"$log" 2>&1; then
    cat "$log"
    rm -f "$log"
    echo "install-deps: apt-get failed" >&2
    exit 1
  fi
  rm -f "$log"
fi
