#!/usr/bin/env bash
# Runs the fully static core-server (-DQUILLMAR_STATIC=ON) in a root that holds
# nothing but the program, as in a scratch container: no C library, no /etc,
# no /dev, no /proc. It must start, answer /health, a tools/list on /mcp and
# a scrape of /metrics, and stop with status 0 on SIGTERM. A chroot shares
# the network namespace, so the test speaks to it on loopback ports.
#   static_chroot_test.sh CORE_SERVER
# Exits 77 (skipped) unless run as root, which chroot needs.
set -euo pipefail

binary=$1
if [[ $(id -u) -ne 0 ]]; then
  echo "skipped: chroot needs root"
  exit 77
fi

root=$(mktemp -d)
log=$(mktemp)
server=
cleanup() {
  if [[ -n "$server" ]]; then kill -KILL "$server" 2>/dev/null || true; fi
  rm -rf "$root" "$log"
}
trap cleanup EXIT

cp "$binary" "$root/core-server"
here=$(dirname "$0")

# Starts the server on free ports and waits until it listens itself: another
# test may take a port between the pick and the bind, and the server then
# exits and is started again on other ports.
start_server() {
  read -r port metrics_port < <(python3 -B - "$here" <<'PY'
import sys
sys.path.insert(0, sys.argv[1])
from listening import free_ports
print(*free_ports(2))
PY
  )
  # Nothing of this environment reaches the server but its two ports.
  env -i MCP_PORT="$port" MCP_METRICS_PORT="$metrics_port" "$(command -v chroot)" "$root" /core-server \
    2>"$log" &
  server=$!
  python3 -B - "$here" "$server" "$port" "$metrics_port" <<'PY'
import sys
sys.path.insert(0, sys.argv[1])
from listening import wait_until_listening
pid, ports = sys.argv[2], [int(port) for port in sys.argv[3:]]

def ended():
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True

sys.exit(0 if wait_until_listening(pid, ended, ports, timeout=20) else 1)
PY
}

for attempt in 1 2 3 4 5; do
  if start_server; then break; fi
  wait "$server" || true
  server=
done
[[ -n "$server" ]] || { echo "the server could not listen on free ports"; cat "$log"; exit 1; }

fail() {
  echo "$1; the server's log:"
  cat "$log"
  exit 1
}

python3 -B "$here/serving.py" "$port" "$metrics_port" || fail "the server did not answer as it should"

kill -TERM "$server"
status=0
wait "$server" || status=$?
server=
if [[ $status -ne 0 ]] || ! grep -q "Shutting down MCP server..." "$log"; then
  fail "SIGTERM ended the server with status $status"
fi
echo "static core-server served from an empty root"
