"""Load for deploy/scale-out.sh: MCP clients that must not notice a roll.

    load.py URL STATUS_FILE [--http-clients N] [--ws-clients N] [--limit SECONDS]

URL is the proxy's base, e.g. http://127.0.0.1:8080. Each HTTP client POSTs
"tools/call" to URL/mcp in a loop over one kept-alive connection; every
answer that is not 200 with the reply to its own request is a failure. Each
WebSocket client sends "tools/call" on URL/ again and again, one at a time;
when the server closes the connection with 1001 (going away) the client
connects again and sends the unanswered request anew. Every other close, a
failed connect or a late reply is a failure.

Runs until SIGINT or SIGTERM, or for at most --limit seconds. The counts are
written to STATUS_FILE (as JSON, replaced whole) every 0.2 s and printed on
standard output at the end.
"""

import argparse
import asyncio
import http.client
import json
import os
import signal
import threading
import time
import urllib.parse

import websockets

REPLY_DEADLINE = 10  # seconds for one reply; a client stuck on a gone instance fails
FAILURES_KEPT = 20  # failure descriptions reported, the first ones


class Counts:
    def __init__(self, ws_clients):
        self.lock = threading.Lock()
        self.http_ok = 0
        self.http_failed = 0
        self.ws_messages = [0] * ws_clients  # replies received, per client
        self.ws_going_away = [0] * ws_clients  # 1001 closes, each followed by a reconnect
        self.ws_resent = 0
        self.ws_failed = 0
        self.failures = []

    def fail(self, kind, description):
        with self.lock:
            if kind == "http":
                self.http_failed += 1
            else:
                self.ws_failed += 1
            if len(self.failures) < FAILURES_KEPT:
                self.failures.append(f"{time.strftime('%H:%M:%S')} {kind}: {description}")

    def snapshot(self):
        with self.lock:
            return {
                "http_ok": self.http_ok,
                "http_failed": self.http_failed,
                "ws_messages": list(self.ws_messages),
                "ws_going_away": list(self.ws_going_away),
                "ws_resent": self.ws_resent,
                "ws_failed": self.ws_failed,
                "failures": list(self.failures),
            }


def request(request_id):
    return json.dumps({
        "jsonrpc": "2.0",
        "id": request_id,
        "method": "tools/call",
        "params": {"name": "quillmar/analyze", "arguments": {"filePath": f"src/{request_id}.go"}},
    })


def reply_problem(request_id, text):
    """None when `text` is the tool's reply to `request_id`, else what is wrong."""
    try:
        reply = json.loads(text)
        content = reply["result"]["content"][0]["text"]
    except (ValueError, KeyError, IndexError, TypeError):
        return f"not a tool reply: {text[:200]!r}"
    if reply.get("id") != request_id or f"src/{request_id}.go" not in content:
        return f"reply to another request: {text[:200]!r}"
    return None


def http_client(index, address, counts, stopping):
    connection = http.client.HTTPConnection(*address, timeout=REPLY_DEADLINE)
    sent = 0
    while not stopping.is_set():
        sent += 1
        request_id = f"h{index}-{sent}"
        try:
            connection.request("POST", "/mcp", request(request_id),
                               {"Content-Type": "application/json"})
            response = connection.getresponse()
            body = response.read().decode()
        except (OSError, http.client.HTTPException) as error:
            counts.fail("http", f"{request_id}: {error!r}")
            connection.close()
            time.sleep(0.05)
            continue
        problem = reply_problem(request_id, body)
        if response.status != 200 or problem:
            counts.fail("http", f"{request_id}: {response.status} {problem or ''}")
            continue
        with counts.lock:
            counts.http_ok += 1


async def ws_client(index, url, counts, stopping):
    sent = 0
    unanswered = None
    while not stopping.is_set():
        try:
            async with websockets.connect(url, open_timeout=REPLY_DEADLINE, ping_interval=None,
                                          close_timeout=2) as ws:
                while not stopping.is_set():
                    if unanswered is None:
                        sent += 1
                        unanswered = f"w{index}-{sent}"
                    await ws.send(request(unanswered))
                    text = await asyncio.wait_for(ws.recv(), REPLY_DEADLINE)
                    problem = reply_problem(unanswered, text)
                    if problem:
                        counts.fail("ws", f"{unanswered}: {problem}")
                    else:
                        with counts.lock:
                            counts.ws_messages[index] += 1
                    unanswered = None
        except websockets.ConnectionClosed as closed:
            if closed.rcvd is not None and closed.rcvd.code == 1001:
                with counts.lock:
                    counts.ws_going_away[index] += 1
                    counts.ws_resent += unanswered is not None
                continue
            counts.fail("ws", f"{unanswered}: closed {closed!r}")
        except (OSError, asyncio.TimeoutError, websockets.WebSocketException) as error:
            counts.fail("ws", f"{unanswered}: {error!r}")
        unanswered = None
        await asyncio.sleep(0.05)


async def write_status(path, counts, stopping):
    while not stopping.is_set():
        with open(path + ".new", "w") as file:
            json.dump(counts.snapshot(), file)
        os.replace(path + ".new", path)
        await asyncio.sleep(0.2)


async def run(arguments):
    stopping = threading.Event()
    loop = asyncio.get_running_loop()
    for number in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(number, stopping.set)
    loop.call_later(arguments.limit, stopping.set)

    base = urllib.parse.urlsplit(arguments.url)
    counts = Counts(arguments.ws_clients)
    threads = [
        threading.Thread(target=http_client, args=(i, (base.hostname, base.port), counts, stopping))
        for i in range(arguments.http_clients)
    ]
    for thread in threads:
        thread.start()
    ws_url = f"ws://{base.hostname}:{base.port}/"
    await asyncio.gather(
        write_status(arguments.status, counts, stopping),
        *(ws_client(i, ws_url, counts, stopping) for i in range(arguments.ws_clients)))
    for thread in threads:
        thread.join()
    return counts.snapshot()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("url")
    parser.add_argument("status")
    parser.add_argument("--http-clients", type=int, default=4)
    parser.add_argument("--ws-clients", type=int, default=4)
    parser.add_argument("--limit", type=float, default=300)
    arguments = parser.parse_args()
    final = asyncio.run(run(arguments))
    with open(arguments.status, "w") as file:
        json.dump(final, file)
    print(json.dumps(final))


if __name__ == "__main__":
    main()
