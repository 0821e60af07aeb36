"""Ports for a server under test, and whether it got them.

Other tests pick free ports at the same time: a port can be taken between the
pick and the server's bind. The server then exits, and whatever took the port
may answer in its place, so a test waits until the server itself listens.
"""
import os
import socket
import time


def free_ports(count):
    sockets = [socket.socket() for _ in range(count)]
    for probe in sockets:
        probe.bind(("127.0.0.1", 0))
    ports = [probe.getsockname()[1] for probe in sockets]
    for probe in sockets:
        probe.close()
    return ports


def listening_inodes(port):
    """The inodes of the sockets listening on `port`, over IPv4 and IPv6."""
    inodes = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as lines:
            next(lines)
            for line in lines:
                fields = line.split()
                local_port = int(fields[1].rsplit(":", 1)[1], 16)
                if local_port == port and fields[3] == "0A":
                    inodes.add(fields[9])
    return inodes


def listens(pid, port):
    """Whether process `pid` itself, not another program, listens on `port`."""
    inodes = listening_inodes(port)
    fd_dir = f"/proc/{pid}/fd"
    try:
        links = [os.readlink(os.path.join(fd_dir, fd)) for fd in os.listdir(fd_dir)]
    except OSError:
        return False
    return any(link == f"socket:[{inode}]" for link in links for inode in inodes)


def wait_until_listening(pid, ended, ports, timeout=10):
    """False when `ended()` turned true first, as when another program took a
    port; `pid` is the server's process."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if ended():
            return False
        if all(listens(pid, port) for port in ports):
            return True
        time.sleep(0.05)
    raise AssertionError(f"the server does not listen on {list(ports)}")
