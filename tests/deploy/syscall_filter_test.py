#!/usr/bin/python3
"""Runs core-server under strace through start, a request of each kind and an
orderly stop, and checks that every system call it made is one that the
systemd unit's SystemCallFilter= allows, and every socket it opened of a
family that RestrictAddressFamilies= allows: under the unit, a call outside
the filter fails with EPERM and a socket of another family with EAFNOSUPPORT.

    syscall_filter_test.py SOURCE_DIR CORE_SERVER

Exits 77 (skipped) without strace or systemd-analyze, or where tracing is
not permitted.
"""
import asyncio
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request
from pathlib import Path

import websockets

from listening import free_ports, wait_until_listening

SKIPPED = 77
PROTOBUF = "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited"


def unit_settings(unit_text, key):
    return [line.split("=", 1)[1] for line in unit_text.splitlines() if line.startswith(key + "=")]


def syscall_groups():
    listing = subprocess.run(["systemd-analyze", "syscall-filter"], capture_output=True,
                             text=True, check=True).stdout
    groups, current = {}, None
    for line in listing.splitlines():
        entry = line.strip()
        if line.startswith("@"):
            current = groups.setdefault(entry, [])
        elif current is not None and entry and not entry.startswith("#"):
            current.append(entry)
    return groups


def expand(names, groups):
    calls = set()
    for name in names:
        calls |= expand(groups.get(name, []), groups) if name.startswith("@") else {name}
    return calls


def allowed_calls(unit_text):
    """The calls the unit's SystemCallFilter= lines let through, applied in
    order: a list allows, a list after ~ denies."""
    groups = syscall_groups()
    allowed = set()
    for setting in unit_settings(unit_text, "SystemCallFilter"):
        if setting.startswith("~"):
            allowed -= expand(setting[1:].split(), groups)
        else:
            allowed |= expand(setting.split(), groups)
    return allowed


def fetch(url, body=None, headers=None):
    request = urllib.request.Request(url, data=body, headers=headers or {})
    with urllib.request.urlopen(request, timeout=5) as reply:
        return reply.read()


async def websocket_call(port):
    async with websockets.connect(f"ws://127.0.0.1:{port}/") as ws:
        await ws.send('{"jsonrpc":"2.0","id":"1","method":"tools/list"}')
        await asyncio.wait_for(ws.recv(), 5)


def exercise(port, metrics_port):
    fetch(f"http://127.0.0.1:{port}/health")
    fetch(f"http://127.0.0.1:{port}/mcp",
          b'{"jsonrpc":"2.0","id":"1","method":"tools/call","params":{"name":"agents/status"}}',
          {"Content-Type": "application/json"})
    asyncio.run(websocket_call(port))
    fetch(f"http://127.0.0.1:{metrics_port}/metrics", headers={"Accept-Encoding": "gzip"})
    fetch(f"http://127.0.0.1:{metrics_port}/metrics", headers={"Accept": PROTOBUF})


def server_pid(trace_dir):
    """The pid of the program that strace started: strace -ff names each
    trace file after its thread, and the first is the main thread's."""
    deadline = time.monotonic() + 10
    while not (traces := list(Path(trace_dir).glob("trace.*"))):
        if time.monotonic() > deadline:
            raise TimeoutError("strace started no program")
        time.sleep(0.05)
    return int(traces[0].suffix[1:])


def traced_calls(binary, trace_dir):
    """{call name: [its lines]} of a run of the server, ended by SIGTERM
    with a grace, so that the orderly stop is traced too. A run whose server
    lost a port to another program is traced again on other ports."""
    for attempt in range(5):
        attempt_dir = Path(trace_dir) / str(attempt)
        attempt_dir.mkdir()
        if (traces := trace_one_run(binary, attempt_dir)) is not None:
            return traces
    sys.exit("the server could not listen on free ports")


def trace_one_run(binary, trace_dir):
    port, metrics_port = free_ports(2)
    environment = dict(os.environ, MCP_PORT=str(port), MCP_METRICS_PORT=str(metrics_port),
                       MCP_SHUTDOWN_GRACE="2")
    tracer = subprocess.Popen(["strace", "-ff", "-qq", "-o", f"{trace_dir}/trace", binary],
                              env=environment, stderr=subprocess.PIPE, text=True)
    try:
        server = server_pid(trace_dir)
    except TimeoutError:
        tracer.kill()
        raise
    try:
        listening = wait_until_listening(server, lambda: tracer.poll() is not None,
                                         (port, metrics_port), timeout=20)
        if listening:
            exercise(port, metrics_port)
    finally:
        if tracer.poll() is None:
            os.kill(server, signal.SIGTERM)
        _, errors = tracer.communicate(timeout=30)
    if tracer.returncode != 0 and "ptrace" in errors:
        print(f"skipped: tracing is not permitted here: {errors}")
        sys.exit(SKIPPED)
    if not listening:
        return None
    calls = {}
    for trace in Path(trace_dir).glob("trace.*"):
        for line in trace.read_text().splitlines():
            if match := re.match(r"([a-z_0-9]+)\(", line):
                calls.setdefault(match.group(1), []).append(line)
    return calls


def main():
    source_dir, binary = Path(sys.argv[1]), os.path.realpath(sys.argv[2])
    if not shutil.which("strace") or not shutil.which("systemd-analyze"):
        print("skipped: strace or systemd-analyze is missing")
        sys.exit(SKIPPED)
    unit_text = (source_dir / "deploy/systemd/quillmar-core.service").read_text()
    families = " ".join(unit_settings(unit_text, "RestrictAddressFamilies")).split()
    with tempfile.TemporaryDirectory() as trace_dir:
        calls = traced_calls(binary, trace_dir)
    allowed = allowed_calls(unit_text)
    # strace's own start of the program is traced as its first call.
    problems = [f"{name} is outside SystemCallFilter=: {lines[0]}"
                for name, lines in sorted(calls.items())
                if name not in allowed and name != "execve"]
    problems += [f"a socket outside RestrictAddressFamilies=: {line}"
                 for line in calls.get("socket", [])
                 if re.search(r"socket\((AF_[A-Z0-9]+)", line).group(1) not in families]
    if problems:
        sys.exit("\n".join(problems))
    print(f"{len(calls)} system calls traced, all allowed by the unit")


main()
