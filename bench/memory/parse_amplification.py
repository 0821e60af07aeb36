#!/usr/bin/env python3
"""Memory a large message costs while it is read, per byte of JSON.

For each shape of body, starts the built core server on free loopback ports,
sends one small request, reads its peak resident memory (VmHWM), POSTs a
tools/list request to /mcp whose params are one array of SIZE bytes of that
shape, reads the reply and the peak again, and prints the growth of the peak
per byte of the body. The body itself, as the server receives it, is part of
what is counted.

  bench/memory/parse_amplification.py [build/cmd/core-server/core-server] [SIZE=16777216]
"""
import http.client
import sys

from server import free_port, start, status_kib

# Each shape is one item repeated between the opening and closing text of
# the params: an array, an array after a first element, or an object.
ARRAY = (b"[", b"]")
SHAPES = [
    ("[0],", b"[0]", ARRAY),
    ("0,", b"0", ARRAY),
    ('"",', b'""', ARRAY),
    ("{},", b"{}", ARRAY),
    ('{"":0},', b'{"":0}', ARRAY),
    ("100-byte strings", b'"' + b"x" * 98 + b'"', ARRAY),
    ("[0,[0,0,...]]", b"0", (b"[0,[", b"]]")),
    ('{"":0,"":0,...}', b'"":0', (b"{", b"}")),
]
HEADERS = {"Content-Type": "application/json", "Accept": "application/json, text/event-stream"}


def body_of(item, size, wrap=ARRAY):
    head = b'{"jsonrpc":"2.0","id":"1","method":"tools/list","params":' + wrap[0]
    tail = wrap[1] + b"}"
    count = max(1, (size - len(head) - len(tail)) // (len(item) + 1))
    return head + b",".join([item] * count) + tail


def post(port, body):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    connection.request("POST", "/mcp", body=body, headers=HEADERS)
    response = connection.getresponse()
    response.read()
    connection.close()
    return response.status


def measure(binary, item, wrap, size):
    port = free_port()
    server = start(binary, port, MCP_MAX_MESSAGE_BYTES=str(size + 4 * 1024 * 1024))
    try:
        post(port, body_of(item, 1024))
        idle = status_kib(server.pid, "VmHWM")
        body = body_of(item, size, wrap)
        status = post(port, body)
        return status, (status_kib(server.pid, "VmHWM") - idle) * 1024 / len(body)
    finally:
        server.terminate()
        server.wait()


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else "build/cmd/core-server/core-server"
    size = int(sys.argv[2]) if len(sys.argv) > 2 else 16 * 1024 * 1024
    print(f"{'shape':<18} {'status':>6} {'peak RSS bytes per JSON byte':>30}")
    for name, item, wrap in SHAPES:
        status, ratio = measure(binary, item, wrap, size)
        print(f"{name:<18} {status:>6} {ratio:>30.2f}")


if __name__ == "__main__":
    main()
