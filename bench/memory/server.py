"""What the memory measurements share: the built core server started on free
loopback ports, and the figures of its /proc status."""
import os
import socket
import subprocess
import time


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def status_kib(pid, field):
    """A memory figure of /proc/PID/status, such as VmRSS or VmHWM, in KiB."""
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"no {field}")


def start(binary, port, **settings):
    """Starts `binary` serving on `port` with the MCP_ settings given, and
    waits until it accepts connections."""
    environment = {k: v for k, v in os.environ.items() if not k.startswith("MCP_")}
    environment.update(MCP_PORT=str(port), MCP_METRICS_PORT=str(free_port()), **settings)
    server = subprocess.Popen([binary], env=environment, stderr=subprocess.DEVNULL)
    for _ in range(200):
        try:
            socket.create_connection(("127.0.0.1", port)).close()
            break
        except OSError:
            time.sleep(0.05)
    return server
