#!/usr/bin/env bash
# Builds the Debian package (scripts/package.sh), installs it on this machine
# with apt, checks what it installed, and purges it again. It changes the
# system, so it runs only as root, and never where quillmar-core is already
# installed.
#   scripts/package-test.sh [BUILD_DIR]   BUILD_DIR as for scripts/package.sh
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ $(id -u) -ne 0 ]]; then
  echo "package test skipped: installing a package needs root"
  exit 0
fi
if dpkg-query -W -f='${Status}' quillmar-core 2>/dev/null | grep -q installed; then
  echo "package test skipped: quillmar-core is installed here and is left alone"
  exit 0
fi

deb=$(scripts/package.sh "$@")
fail() {
  echo "package test failed: $1"
  exit 1
}

version=$(dpkg-deb -f "$deb" Version)
depends=$(dpkg-deb -f "$deb" Depends)
[[ "$depends" == *libc6* ]] || fail "no computed dependencies: \"$depends\""
echo "$(basename "$deb"): $(du -k "$deb" | cut -f1) KiB, installed $(dpkg-deb -f "$deb" Installed-Size) KiB"
echo "Depends: $depends"

trap 'apt-get purge -y -qq quillmar-core >/dev/null 2>&1 || true' EXIT
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$deb" >/dev/null

[[ "$(/usr/bin/core-server --version)" == "core-server $version" ]] ||
  fail "/usr/bin/core-server --version does not print $version"

expected="/etc/default/quillmar-core
/lib/systemd/system/quillmar-core.service
/usr/bin/core-server
/usr/share/man/man1/core-server.1.gz"
installed=$(dpkg -L quillmar-core | while read -r path; do [[ -d "$path" ]] || echo "$path"; done | sort)
[[ "$installed" == "$expected" ]] || fail "installed files differ: $installed"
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

apt-get purge -y -qq quillmar-core >/dev/null
trap - EXIT
for path in $expected; do
  [[ ! -e "$path" ]] || fail "$path is left after the purge"
done
echo "package test passed: installed, checked and purged $(basename "$deb")"
