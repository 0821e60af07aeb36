"""Talks to the endpoint with the `websockets` package, a client written
independently of ours, and prints what it saw as one JSON object.

Usage: websockets_client.py PORT
"""
import asyncio
import json
import sys

import websockets


async def main(port):
    seen = {}
    async with websockets.connect(
        f"ws://127.0.0.1:{port}/some/path",
        origin=f"http://127.0.0.1:{port}",
        subprotocols=["mcp"],
        max_size=None,
    ) as ws:
        seen["subprotocol"] = ws.subprotocol
        await ws.send('{"jsonrpc":"2.0","id":"text","method":"tools/list"}')
        seen["text"] = await ws.recv()
        await ws.send(b'{"jsonrpc":"2.0","id":"binary","method":"tools/list"}')
        seen["binary"] = await ws.recv()
        await ws.send(iter(['{"jsonrpc":"2.0",', '"id":"fragments",', '"method":"tools/list"}']))
        seen["fragments"] = await ws.recv()
        pong = await ws.ping(b"abc")
        await asyncio.wait_for(pong, 10)
        await ws.send("not json")
        seen["not_json"] = await ws.recv()
        blob = "x" * (5 << 20)
        await ws.send(
            '{"jsonrpc":"2.0","id":"big","method":"test/size","params":{"blob":"%s"}}' % blob)
        seen["big"] = await ws.recv()
        await ws.close(code=1000, reason="done")
        seen["close_code"] = ws.close_code
        seen["close_reason"] = ws.close_reason
    print(json.dumps(seen))


asyncio.run(asyncio.wait_for(main(int(sys.argv[1])), 60))
