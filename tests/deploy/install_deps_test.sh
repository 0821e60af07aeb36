#!/usr/bin/env bash
# Runs scripts/install-deps.sh against stand-ins for dpkg-query, which reports
# every package missing, and apt-get, which prints as much progress as a real
# install on a bare machine. It must ask for what the tests and the package
# build need beyond the compilers and libraries (curl for the scale-out test
# and the README's first requests, file for CPack's shlibdeps), keep apt's
# progress out of its output when the install succeeds, and show it, failing,
# when the install fails.
#   install_deps_test.sh SOURCE_DIR CORE_SERVER
set -euo pipefail

source_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
printf '#!/bin/sh\nexit 1\n' >"$work/bin/dpkg-query"
cat >"$work/bin/apt-get" <<'STANDIN'
#!/bin/sh
echo "$*" >>"$APT_CALLS"
[ "$1" = install ] || exit 0
i=0
while [ $i -lt 2000 ]; do echo "Unpacking package-$i ..."; i=$((i + 1)); done
[ -z "$APT_FAILURE" ] || { echo "E: $APT_FAILURE"; exit 100; }
STANDIN
chmod +x "$work/bin/dpkg-query" "$work/bin/apt-get"
export PATH="$work/bin:$PATH" APT_CALLS="$work/calls"

failed=0
fail() {
  echo "$1"
  failed=1
}

output=$(APT_FAILURE= "$source_dir/scripts/install-deps.sh" 2>&1) || fail "a successful install failed"
[[ $(wc -l <<<"$output") -eq 1 && $output == "Installing: "* ]] ||
  fail "a successful install printed more than the packages it installs: $(head -3 <<<"$output")"
requested=$(grep '^install ' "$work/calls" | tr ' ' '\n')
for package in curl file; do
  grep -qx "$package" <<<"$requested" || fail "install-deps does not install $package"
done

if output=$(APT_FAILURE="unable to fetch" "$source_dir/scripts/install-deps.sh" 2>&1); then
  fail "a failed install did not fail"
fi
grep -q "^E: unable to fetch" <<<"$output" || fail "a failed install did not show apt's error"
grep -q "^Unpacking package-1999" <<<"$output" || fail "a failed install did not show apt's log"
exit $failed
