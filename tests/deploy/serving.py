"""Checks that a core-server answers as a deployment needs it to: /health
(waited for, as the server may still be starting), a tools/list on /mcp and
a scrape of /metrics.
  serving.py PORT METRICS_PORT
"""
import json
import sys
import time
import urllib.request


def fetch(url, body=None):
    request = urllib.request.Request(url, data=body, headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=5) as reply:
        return reply.status, reply.read().decode()


def wait_for_health(port, timeout=20):
    deadline = time.monotonic() + timeout
    while True:
        try:
            return fetch(f"http://127.0.0.1:{port}/health")
        except OSError:
            if time.monotonic() > deadline:
                sys.exit(f"the server did not answer /health within {timeout} s")
            time.sleep(0.1)


def main(port, metrics_port):
    status, health = wait_for_health(port)
    assert status == 200 and json.loads(health)["status"] == "healthy", health

    request = b'{"jsonrpc":"2.0","id":"1","method":"tools/list"}'
    status, reply = fetch(f"http://127.0.0.1:{port}/mcp", request)
    names = [tool["name"] for tool in json.loads(reply)["result"]["tools"]]
    assert status == 200 and "quillmar/analyze" in names, reply

    status, metrics = fetch(f"http://127.0.0.1:{metrics_port}/metrics")
    assert status == 200 and "cxx_info" in metrics, metrics[:500]


if __name__ == "__main__":
    main(*sys.argv[1:3])
