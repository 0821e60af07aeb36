#!/usr/bin/env bash
# Builds the container image from the Containerfile's stage that takes the
# static program from the build context (no base image to pull) and runs it
# as a user would: on a read-only root, its ports published on loopback. It
# must answer /health, a tools/list on /mcp and a scrape of /metrics, run as
# user 65532, and stop with status 0 on SIGTERM.
#   container_test.sh SOURCE_DIR CORE_SERVER
# Exits 77 (skipped) without podman, or when podman cannot run containers
# here (it needs root for the bridge network and the private store below).
set -euo pipefail

source_dir=$1
binary=$2
if ! command -v podman >/dev/null; then
  echo "skipped: podman is not installed"
  exit 77
fi
if [[ $(id -u) -ne 0 ]]; then
  echo "skipped: publishing ports from a container needs root"
  exit 77
fi

work=$(mktemp -d)
name=quillmar-core-test-$$
image=localhost/quillmar-core-test:$$
# Everything podman keeps lives under $work, so the machine's own images,
# containers and settings are neither used nor changed. runc, because crun
# cannot use every machine's cgroups; no default ulimits, because podman's
# raise the descriptor limit past the hard limit it has, which not every
# machine lets it do (the container then keeps podman's own limits).
cat >"$work/containers.conf" <<EOF
[containers]
default_ulimits = []
[engine]
runtime = "runc"
EOF
export CONTAINERS_CONF=$work/containers.conf
podman=(podman --root "$work/storage" --runroot "$work/run" --tmpdir "$work/tmp" --storage-driver vfs)
cleanup() {
  "${podman[@]}" rm --force --time 0 "$name" >/dev/null 2>&1 || true
  "${podman[@]}" rmi --force "$image" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

if ! "${podman[@]}" info >"$work/info" 2>&1; then
  echo "skipped: podman cannot run here:"
  cat "$work/info"
  exit 77
fi

# The source folder is the context when the program is where the
# Containerfile looks for it, as after scripts/static-test.sh; otherwise a
# context of the Containerfile and the program alone.
context=$source_dir
in_context=build-static/cmd/core-server/core-server
if [[ ! "$binary" -ef "$source_dir/$in_context" ]]; then
  context=$work/context
  mkdir -p "$context/$(dirname "$in_context")"
  cp "$source_dir/Containerfile" "$source_dir/.containerignore" "$context/"
  cp "$binary" "$context/$in_context"
fi
"${podman[@]}" build --quiet --target prebuilt --tag "$image" \
  --file "$source_dir/Containerfile" "$context" >/dev/null

# Status 125 is podman's own failure, before anything of the image ran: the
# runtime, cgroups or storage refused here.
probe=0
"${podman[@]}" run --rm --network none "$image" --version >"$work/probe" 2>&1 || probe=$?
if ((probe == 125)); then
  echo "skipped: podman cannot run a container here:"
  cat "$work/probe"
  exit 77
fi
((probe == 0)) || { echo "core-server --version in the image ended with status $probe:"; cat "$work/probe"; exit 1; }

layers=$("${podman[@]}" image inspect --format '{{len .RootFS.Layers}} {{.Config.User}}' "$image")
[[ $layers == "1 65532:65532" ]] || { echo "the image has layers and user '$layers'"; exit 1; }

here=$(dirname "$0")
# Another test may take a picked port before podman binds it; podman then
# refuses to start the container, and it is started again on other ports.
for attempt in 1 2 3 4 5; do
  read -r port metrics_port < <(python3 -B -c "
import sys
sys.path.insert(0, sys.argv[1])
from listening import free_ports
print(*free_ports(2))" "$here")
  if "${podman[@]}" run --detach --name "$name" --read-only \
    --publish "127.0.0.1:$port:3001" --publish "127.0.0.1:$metrics_port:9090" \
    "$image" >/dev/null 2>"$work/run.err"; then
    break
  fi
  "${podman[@]}" rm --force --time 0 "$name" >/dev/null 2>&1 || true
  port=
done
[[ -n "$port" ]] || { echo "the container did not start:"; cat "$work/run.err"; exit 1; }

fail() {
  echo "$1; the server's log:"
  "${podman[@]}" logs "$name" 2>&1 || true
  exit 1
}

python3 -B "$here/serving.py" "$port" "$metrics_port" || fail "the server did not answer as it should"

pid=$("${podman[@]}" inspect --format '{{.State.Pid}}' "$name")
ids=$(awk '/^(Uid|Gid):/ { printf "%s %s ", $2, $3 }' "/proc/$pid/status")
[[ $ids == "65532 65532 65532 65532 " ]] || fail "the server runs as real and effective user and group $ids"
root_options=$(awk '$5 == "/" { print $6 }' "/proc/$pid/mountinfo")
[[ $root_options == ro,* ]] || fail "the server's root is mounted $root_options"

"${podman[@]}" kill --signal TERM "$name" >/dev/null
status=$(timeout 20 "${podman[@]}" wait "$name") || fail "SIGTERM did not end the server within 20 s"
if [[ $status -ne 0 ]] || ! "${podman[@]}" logs "$name" 2>&1 | grep -q "Shutting down MCP server..."; then
  fail "SIGTERM ended the server with status $status"
fi
echo "the image served from a read-only root as user 65532"
