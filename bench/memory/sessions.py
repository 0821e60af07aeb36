#!/usr/bin/env python3
"""Memory of HTTP sessions and of their open event streams, in the standard
dialect.

Starts the built core server on free loopback ports, reads its resident
memory (VmRSS), opens N sessions (initialize and notifications/initialized,
each on a connection closed afterwards, so that only the session stays), reads
the memory again, then opens one GET event stream on every session and keeps
them open, reads it a third time, and prints the difference per session and
per stream.

  bench/memory/sessions.py [build/cmd/core-server/core-server] [N=2000]
"""
import resource
import socket
import sys
import time

from idle import read_head
from server import free_port, start, status_kib

INITIALIZE = (b'{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":'
              b'"2025-06-18","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}}')
INITIALIZED = b'{"jsonrpc":"2.0","method":"notifications/initialized"}'


def post(port, body, session=None):
    """One POST /mcp on a fresh connection; the reply's head."""
    headers = [b"POST /mcp HTTP/1.1", b"Host: 127.0.0.1", b"Content-Type: application/json",
               b"Accept: application/json, text/event-stream", b"Connection: close",
               b"Content-Length: %d" % len(body)]
    if session:
        headers.append(b"Mcp-Session-Id: " + session)
    with socket.create_connection(("127.0.0.1", port)) as connection:
        connection.sendall(b"\r\n".join(headers) + b"\r\n\r\n" + body)
        head, _, _ = read_head(connection)
    return head


def open_session(port):
    head = post(port, INITIALIZE)
    session = next(line.split(b":", 1)[1].strip() for line in head.split(b"\r\n")
                   if line.lower().startswith(b"mcp-session-id:"))
    post(port, INITIALIZED, session)
    return session


def open_stream(port, session):
    connection = socket.create_connection(("127.0.0.1", port))
    connection.sendall(b"GET /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n"
                       b"Mcp-Session-Id: " + session + b"\r\n\r\n")
    head, _, _ = read_head(connection)
    if not head.startswith(b"HTTP/1.1 200"):
        raise RuntimeError(f"the stream was refused: {head[:40]!r}")
    return connection


def settled_rss(pid):
    time.sleep(1)
    return status_kib(pid, "VmRSS")


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else "build/cmd/core-server/core-server"
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 2000
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    port = free_port()
    server = start(binary, port, MCP_DIALECT="standard", MCP_MAX_SESSIONS=str(count + 100))
    try:
        # A first round, so that what the first sessions and streams set up
        # once (buffers kept per thread, the allocator's arenas) is not counted.
        warm = [open_stream(port, open_session(port)) for _ in range(50)]
        start_kib = settled_rss(server.pid)
        sessions = [open_session(port) for _ in range(count)]
        sessions_kib = settled_rss(server.pid)
        streams = [open_stream(port, session) for session in sessions]
        streams_kib = settled_rss(server.pid)
        print(f"{count} idle sessions: RSS {start_kib} KiB -> {sessions_kib} KiB, "
              f"{(sessions_kib - start_kib) * 1024 / count:.0f} bytes each")
        print(f"{count} open GET streams on them: RSS -> {streams_kib} KiB, "
              f"{(streams_kib - sessions_kib) * 1024 / count:.0f} bytes each")
        for connection in streams + warm:
            connection.close()
    finally:
        server.terminate()
        server.wait()


if __name__ == "__main__":
    main()
