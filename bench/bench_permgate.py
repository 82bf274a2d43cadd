"""ACL lookup cost: Permgate against the plain HTTP calls it replaces.

One local keep-alive JSON service on 127.0.0.1 (HTTP/1.1, each answer in one
write) answers every case, in one process and one run, side by side:

- `Permgate.get_api_acl` (pooled connections);
- a plain `requests.post(url, json=...)` (a new connection per lookup: how
  every lookup was made before the pool);
- `urllib3.PoolManager.urlopen` and JSON parsing (the pool beneath requests);
- one kept-alive `http.client` connection with the same request (the
  headers requests sends, in its order) and JSON parsing: the floor, the
  service's own time included.

    python bench/bench_permgate.py [--lookups 100] [--repeat 30]

Prints µs per lookup (best of many short batches, the cases interleaved so
that machine noise falls on all of them alike) and each case's ratio to the
floor.
"""

from __future__ import annotations

import argparse
import http.client
import json
import os
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import requests
import urllib3

from qen_api.permgate import Permgate

ANSWER = json.dumps({"id": "a1", "acl": ["order.read", "order.write"]}).encode()
LOOKUP = "/api/role/_/get_api_acl"


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    wbufsize = 1 << 16  # head and body in one write: no delayed-ACK stall

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length") or 0))
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(ANSWER)))
        self.end_headers()
        self.wfile.write(ANSWER)

    def log_message(self, *args):
        pass


def start_service():
    httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    httpd.daemon_threads = True
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    return httpd


def cases(port):
    root = f"http://127.0.0.1:{port}/api/"
    url = root + "role/_/get_api_acl"
    payload = {"api_key": "bench-key", "app_name": "qen-auth"}
    gate = Permgate(root, timeout=5)

    def permgate():
        return gate.get_api_acl("bench-key", "a1")

    def requests_post():
        return requests.post(url, json=payload, timeout=5).json()

    manager = urllib3.PoolManager()
    # The request Permgate sends, as requests builds it.
    headers = dict(requests.utils.default_headers(), **{"Content-Type": "application/json"})

    def urllib3_pool():
        body = json.dumps(payload).encode()
        return json.loads(manager.urlopen("POST", url, body=body, headers=headers,
                                          retries=False, timeout=5).data)

    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=5)

    def floor():
        connection.request("POST", LOOKUP, body=json.dumps(payload).encode(), headers=headers)
        return json.loads(connection.getresponse().read())

    assert permgate() == (json.loads(ANSWER), 200)
    return {"Permgate.get_api_acl": permgate, "requests.post": requests_post,
            "urllib3 PoolManager": urllib3_pool, "http.client kept alive (floor)": floor}


def time_per_call(call, n):
    started = time.perf_counter()
    for _ in range(n):
        call()
    return (time.perf_counter() - started) / n


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--lookups", type=int, default=100, help="lookups per case and batch")
    parser.add_argument("--repeat", type=int, default=30, help="batches per case")
    args = parser.parse_args()
    os.environ["NO_PROXY"] = "127.0.0.1"  # the service is local, whatever the machine says

    httpd = start_service()
    try:
        table = cases(httpd.server_address[1])
        best = dict.fromkeys(table, float("inf"))
        for _ in range(args.repeat):
            for name, call in table.items():
                # requests.post opens a connection per call: fewer of them
                n = args.lookups // 5 if name == "requests.post" else args.lookups
                best[name] = min(best[name], time_per_call(call, n))
    finally:
        httpd.shutdown()
        httpd.server_close()

    floor = best["http.client kept alive (floor)"]
    print(f"{'case':34} {'µs/lookup':>10} {'× floor':>8}")
    for name, seconds in best.items():
        print(f"{name:34} {seconds * 1e6:10.1f} {seconds / floor:8.2f}")


if __name__ == "__main__":
    main()
