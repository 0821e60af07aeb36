#!/usr/bin/env bash
# Builds the Debian packages (scripts/package.sh), installs them on this
# machine with apt, checks what they installed, builds and runs the examples
# against the installed library, and purges both again. It changes the
# system, so it runs only as root, and never where either package is already
# installed.
#   scripts/package-test.sh [BUILD_DIR]   BUILD_DIR as for scripts/package.sh
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ $(id -u) -ne 0 ]]; then
  echo "package test skipped: installing a package needs root"
  exit 0
fi
packages=(quillmar-core libquillmar-mcp-dev)
for package in "${packages[@]}"; do
  if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q installed; then
    echo "package test skipped: $package is installed here and is left alone"
    exit 0
  fi
done

mapfile -t debs < <(scripts/package.sh "$@")
deb=${debs[0]}
dev_deb=${debs[1]}
fail() {
  echo "package test failed: $1"
  exit 1
}

version=$(dpkg-deb -f "$deb" Version)
depends=$(dpkg-deb -f "$deb" Depends)
[[ "$depends" == *libc6* ]] || fail "no computed dependencies: \"$depends\""
echo "$(basename "$deb"): $(du -k "$deb" | cut -f1) KiB, installed $(dpkg-deb -f "$deb" Installed-Size) KiB"
echo "Depends: $depends"

[[ "$(dpkg-deb -f "$dev_deb" Depends)" == *libboost1.81-dev* ]] ||
  fail "$(basename "$dev_deb") does not depend on the Boost headers"

trap 'apt-get purge -y -qq "${packages[@]}" >/dev/null 2>&1 || true' EXIT
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$deb" "$dev_deb" >/dev/null

[[ "$(/usr/bin/core-server --version)" == "core-server $version" ]] ||
  fail "/usr/bin/core-server --version does not print $version"

expected="/etc/default/quillmar-core
/lib/systemd/system/quillmar-core.service
/usr/bin/core-server
/usr/share/man/man1/core-server.1.gz"
installed_files() {
  dpkg -L "$1" | while read -r path; do [[ -d "$path" ]] || echo "$path"; done | sort
}
installed=$(installed_files quillmar-core)
[[ "$installed" == "$expected" ]] || fail "installed files differ: $installed"

# The library: every public header, an archive per layer and the CMake
# package, whose export files come one per layer with the build type's.
libdir=/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)
layers=(protocol server transport)
expected_dev=$(
  (cd pkg/mcp/include && find quillmar -name '*.h' | sed 's|^|/usr/include/|')
  for layer in "${layers[@]}"; do
    echo "$libdir/libquillmar_mcp_$layer.a"
    echo "$libdir/cmake/QuillmarMcp/QuillmarMcp_$layer.cmake"
    echo "$libdir/cmake/QuillmarMcp/QuillmarMcp_$layer-release.cmake"
  done
  echo "$libdir/cmake/QuillmarMcp/QuillmarMcpConfig.cmake"
  echo "$libdir/cmake/QuillmarMcp/QuillmarMcpConfigVersion.cmake"
)
expected_dev=$(sort <<<"$expected_dev")
installed=$(installed_files libquillmar-mcp-dev)
[[ "$installed" == "$expected_dev" ]] || fail "the library's installed files differ: $installed"
scripts/examples-test.sh --installed || fail "the examples do not build or run against the package"
dpkg-query -W -f='${Conffiles}' quillmar-core | grep -q "/etc/default/quillmar-core" ||
  fail "/etc/default/quillmar-core is not a conffile"
if grep -q "^MCP_" /etc/default/quillmar-core; then
  fail "the environment file sets something: every setting should be commented out"
fi

# The installed unit names the installed program, so it is checked as it is.
# Its Documentation= page is looked up only where man is installed.
man_check=--man=no
if command -v man >/dev/null; then man_check=--man=yes; fi
report=$(systemd-analyze verify "$man_check" /lib/systemd/system/quillmar-core.service 2>&1) ||
  fail "systemd-analyze verify: $report"
[[ -z "$report" ]] || fail "systemd-analyze verify: $report"
systemd-analyze security --offline=true --threshold=20 --no-pager \
  /lib/systemd/system/quillmar-core.service | grep "Overall exposure level"

apt-get purge -y -qq "${packages[@]}" >/dev/null
trap - EXIT
for path in $expected $expected_dev; do
  [[ ! -e "$path" ]] || fail "$path is left after the purge"
done
echo "package test passed: installed, checked and purged $(basename "$deb") and $(basename "$dev_deb")"
