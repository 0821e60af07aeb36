#!/usr/bin/python3
"""Counts the HTTP requests an orderly stop loses: keep-alive clients send
tools/call straight to the server, the server gets SIGTERM, and every request
that was written whole but got no complete reply is lost.

A client does what a careful HTTP client does with a pooled connection: it
drops one whose peer has closed (or answered "Connection: close") before it
writes the next request, and a refused connection counts as not sent.

    lost_requests.py CORE_SERVER [--stops 10] [--clients 100] [--delay 0]
                     [--grace 5] [--load-seconds 1] [--pause-ms 0]

With --pause-ms each client waits a random time up to that long between two
requests, as a client that is not busy does.
"""
import argparse
import os
import random
import select
import signal
import socket
import subprocess
import threading
import time

CALL = (b'{"jsonrpc":"2.0","id":"7","method":"tools/call","params":'
        b'{"name":"quillmar/analyze","arguments":{"filePath":"main.go"}}}')
REQUEST = (b"POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
           b"Content-Length: " + str(len(CALL)).encode() + b"\r\n\r\n" + CALL)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def peer_closed(sock):
    """Whether the peer has closed: readable with nothing to read."""
    readable, _, _ = select.select([sock], [], [], 0)
    if not readable:
        return False
    try:
        return sock.recv(1, socket.MSG_PEEK) == b""
    except OSError:
        return True


def read_reply(sock):
    """(complete, asked to close); incomplete when the connection ended first."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            return False, True
        data += chunk
    head, body = data.split(b"\r\n\r\n", 1)
    length, close = 0, False
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
        if name.strip().lower() == b"connection" and value.strip().lower() == b"close":
            close = True
    while len(body) < length:
        chunk = sock.recv(65536)
        if not chunk:
            return False, True
        body += chunk
    return True, close


class Counts:
    def __init__(self):
        self.lock = threading.Lock()
        self.answered_after_signal = 0
        self.lost = 0
        self.refused = 0

    def add(self, **figures):
        with self.lock:
            for name, value in figures.items():
                setattr(self, name, getattr(self, name) + value)


def client(port, finished, signalled, counts, pause_ms):
    sock = None
    while not finished.is_set():
        if pause_ms:
            time.sleep(random.uniform(0, pause_ms) / 1000)
        if sock is not None and peer_closed(sock):
            sock.close()
            sock = None
        if sock is None:
            try:
                sock = socket.create_connection(("127.0.0.1", port), timeout=10)
            except OSError:
                if signalled.is_set():
                    counts.add(refused=1)
                time.sleep(0.01)
                continue
        try:
            sock.sendall(REQUEST)
            complete, close = read_reply(sock)
        except OSError:
            complete, close = False, True
        if not complete:
            counts.add(lost=1)
        elif signalled.is_set():
            counts.add(answered_after_signal=1)
        if close:
            sock.close()
            sock = None
    if sock is not None:
        sock.close()


def wait_listening(port, server):
    for _ in range(500):
        if server.poll() is not None:
            raise SystemExit("the server ended before it listened")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.01)
    raise SystemExit("the server never listened")


def one_stop(args):
    port = free_port()
    environment = {k: v for k, v in os.environ.items() if not k.startswith("MCP_")}
    environment.update(MCP_PORT=str(port), MCP_METRICS_PORT=str(free_port()),
                       MCP_SHUTDOWN_GRACE=str(args.grace))
    if args.delay:
        environment["MCP_SHUTDOWN_DELAY"] = str(args.delay)
    server = subprocess.Popen([args.binary], env=environment, stderr=subprocess.DEVNULL)
    wait_listening(port, server)
    finished, signalled, counts = threading.Event(), threading.Event(), Counts()
    clients = [threading.Thread(target=client,
                                args=(port, finished, signalled, counts, args.pause_ms))
               for _ in range(args.clients)]
    for thread in clients:
        thread.start()
    time.sleep(args.load_seconds)
    signalled.set()
    started = time.monotonic()
    server.send_signal(signal.SIGTERM)
    status = server.wait(timeout=args.delay + args.grace + 10)
    stop_seconds = time.monotonic() - started
    finished.set()
    for thread in clients:
        thread.join()
    return counts, status, stop_seconds


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("--stops", type=int, default=10)
    parser.add_argument("--clients", type=int, default=100)
    parser.add_argument("--delay", type=int, default=0)
    parser.add_argument("--grace", type=int, default=5)
    parser.add_argument("--load-seconds", type=float, default=1.0)
    parser.add_argument("--pause-ms", type=float, default=0)
    args = parser.parse_args()
    total_lost = 0
    for stop in range(1, args.stops + 1):
        counts, status, seconds = one_stop(args)
        total_lost += counts.lost
        print(f"stop {stop}: lost {counts.lost}, answered after the signal "
              f"{counts.answered_after_signal}, refused {counts.refused}, "
              f"exit {status} after {seconds:.2f} s", flush=True)
    print(f"lost in {args.stops} stops: {total_lost}")


main()
