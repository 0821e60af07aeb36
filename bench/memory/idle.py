#!/usr/bin/env python3
"""Memory of idle connections on the protocol port.

Starts the built core server on free loopback ports, reads its resident
memory (VmRSS), opens N connections that each send one request and read the
reply (HTTP keep-alive: GET /health; with --websocket: an upgrade and one
tools/list message), reads the memory again with all of them idle, and prints
the difference per connection.

  bench/memory/idle.py [--websocket] [build/cmd/core-server/core-server] [N=2000]
"""
import resource
import socket
import sys
import time

from server import free_port, start, status_kib

HEALTH = b"GET /health HTTP/1.1\r\nHost: bench\r\n\r\n"
UPGRADE = (b"GET / HTTP/1.1\r\nHost: bench\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
           b"Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n")
TOOLS_LIST = b'{"jsonrpc":"2.0","id":"1","method":"tools/list"}'


def receive_exactly(connection, size, data=b""):
    while len(data) < size:
        data += connection.recv(size - len(data))
    return data


def read_head(connection):
    data = b""
    while b"\r\n\r\n" not in data:
        data += connection.recv(4096)
    return data.partition(b"\r\n\r\n")


def http_request(connection):
    connection.sendall(HEALTH)
    head, _, body = read_head(connection)
    length = next(int(line.split(b":")[1]) for line in head.split(b"\r\n")
                  if line.lower().startswith(b"content-length:"))
    receive_exactly(connection, length, body)


def masked_text_frame(payload):
    key = b"\x01\x02\x03\x04"
    masked = bytes(byte ^ key[i % 4] for i, byte in enumerate(payload))
    return bytes([0x81, 0x80 | len(payload)]) + key + masked


def websocket_message(connection):
    connection.sendall(UPGRADE)
    read_head(connection)
    connection.sendall(masked_text_frame(TOOLS_LIST))
    start = receive_exactly(connection, 2)
    length = start[1] & 0x7f
    if length >= 126:
        extended = receive_exactly(connection, 2 if length == 126 else 8)
        length = int.from_bytes(extended, "big")
    receive_exactly(connection, length)


def open_idle(port, count, exchange):
    connections = []
    for _ in range(count):
        connection = socket.create_connection(("127.0.0.1", port))
        exchange(connection)
        connections.append(connection)
    return connections


def main():
    arguments = [a for a in sys.argv[1:] if a != "--websocket"]
    websocket = len(arguments) < len(sys.argv) - 1
    exchange = websocket_message if websocket else http_request
    binary = arguments[0] if arguments else "build/cmd/core-server/core-server"
    count = int(arguments[1]) if len(arguments) > 1 else 2000
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    port = free_port()
    server = start(binary, port)
    try:
        # One round first, so that what every first request sets up once
        # (buffers kept per thread, the allocator's arenas) is not counted.
        warm = open_idle(port, 50, exchange)
        time.sleep(0.5)
        before = status_kib(server.pid, "VmRSS")
        idle = open_idle(port, count, exchange)
        time.sleep(1)
        after = status_kib(server.pid, "VmRSS")
        kind = "WebSocket" if websocket else "HTTP keep-alive"
        print(f"{count} idle {kind} connections: RSS {before} KiB -> {after} KiB, "
              f"{(after - before) * 1024 / count:.0f} bytes each")
        for connection in idle + warm:
            connection.close()
    finally:
        server.terminate()
        server.wait()


if __name__ == "__main__":
    main()
