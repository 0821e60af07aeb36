#!/usr/bin/env bash
# Checks deploy/systemd/quillmar-core.service with systemd's own analyser:
# `verify` must find nothing to report, and `security` must rate the
# sandbox's exposure 2.0 or lower ("OK").
#   systemd_unit_test.sh SOURCE_DIR CORE_SERVER
# `verify` insists that ExecStart names an existing program, and the unit
# names the installed /usr/bin/core-server, so both check a copy of the unit
# whose ExecStart is the built CORE_SERVER; nothing else differs.
# Exits 77 (skipped) when systemd-analyze is missing.
set -euo pipefail

source_dir=$1
binary=$(realpath "$2")
if ! command -v systemd-analyze >/dev/null; then
  echo "skipped: systemd-analyze is missing"
  exit 77
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unit=$work/quillmar-core.service
sed "s|^ExecStart=/usr/bin/core-server\$|ExecStart=$binary|" \
  "$source_dir/deploy/systemd/quillmar-core.service" >"$unit"
if ! grep -qx "ExecStart=$binary" "$unit"; then
  echo "the unit has no line ExecStart=/usr/bin/core-server"
  exit 1
fi

# No manual-page check: man may not be installed where this runs.
if ! report=$(systemd-analyze verify --man=no "$unit" 2>&1) || [[ -n "$report" ]]; then
  echo "systemd-analyze verify reported:"
  echo "$report"
  exit 1
fi

# The threshold is in tenths: 20 is an exposure of 2.0.
if ! systemd-analyze security --offline=true --threshold=20 --no-pager "$unit" >"$work/security"; then
  cat "$work/security"
  echo "the unit's exposure is above 2.0"
  exit 1
fi
grep "Overall exposure level" "$work/security"
