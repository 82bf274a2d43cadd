"""WSGI servers side by side, as candidates to serve the service's workers.

For each server and each worker count: `wrk` requests/s, p50 and p99 of
  - a bare WSGI app answering a small JSON body (the server's own floor), and
  - the service's app reading one document (sample classes on each worker's own
    memory store, a fixed ACL: no lookup), the work the server has to carry;
then what a fresh client meets while 110 connections hold an unfinished request head
(seconds to its answer), and what the server itself answers to a malformed header
(status and Content-Type).

Servers: gunicorn (gthread workers), waitress (this service's server: one waitress per
worker process, each on its own SO_REUSEPORT socket) and granian. gunicorn and granian are not
dependencies of the service: `pip install gunicorn granian` first.

    python bench/bench_servers.py [--seconds 5] [--connections 8] [--workers 1 2]
"""

import argparse
import json
import os
import re
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

BENCH = Path(__file__).resolve().parent
PATHS = {"floor": "/floor", "read": "/api/v1/order/_id/1001"}
HALF_OPEN = 110


# ---- the apps (imported by every server's workers)

def floor_app(environ, start_response):
    body = b'{"status": "ok"}'
    start_response("200 OK", [("Content-Type", "application/json"),
                              ("Content-Length", str(len(body)))])
    return [body]


def make_app():
    """The service's app on the sample data, and the floor app at /floor."""
    from qen_engine import Acl
    from qen_service.classes import SAMPLE_CLASSES, open_classes
    from qen_service.routes import create_app

    class FixedAcl:
        def acl_for(self, api_key):
            return Acl(content=["*"])

    service = create_app(open_classes(SAMPLE_CLASSES, "memory:", prepare=True), FixedAcl())

    def app(environ, start_response):
        if environ["PATH_INFO"] == "/floor":
            return floor_app(environ, start_response)
        return service(environ, start_response)
    return app


app = None if __name__ == "__main__" else make_app()


# ---- starting each server

def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def start(server, workers, port):
    env = {**os.environ, "PYTHONPATH": str(BENCH)}
    bindir = Path(sys.executable).parent
    if server == "gunicorn":
        command = [bindir / "gunicorn", "-k", "gthread", "--threads", "8", "-w", str(workers),
                   "-b", f"127.0.0.1:{port}", "--log-level", "warning", "bench_servers:app"]
    elif server == "granian":
        command = [bindir / "granian", "--interface", "wsgi", "--workers", str(workers),
                   "--blocking-threads", "8", "--host", "127.0.0.1", "--port", str(port),
                   "--log-level", "warning", "bench_servers:app"]
    else:
        command = [sys.executable, __file__, "--waitress", str(workers), str(port)]
    return subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)


def waitress_prefork(workers, port):
    """As the service runs it: `workers` processes, each on its own socket of `port`."""
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM})   # for sigwait below
    children = [subprocess.Popen([sys.executable, __file__, "--waitress-worker", str(port)],
                                 preexec_fn=lambda: signal.pthread_sigmask(
                                     signal.SIG_UNBLOCK, {signal.SIGTERM}))
                for _ in range(workers)]
    signal.sigwait({signal.SIGTERM})
    for child in children:
        child.terminate()
    for child in children:
        child.wait()


def waitress_worker(port):
    import threading

    from qen_service.http_server import Server, listening_socket

    stopping = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stopping.set())
    Server(make_app(), sock=listening_socket("127.0.0.1", port)).serve(stopping, 1)


def wait_ready(port, seconds=30):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            status, _ = http_get(port, PATHS["read"], 2)
            if status == 200:
                return
        except OSError:
            pass
        time.sleep(0.2)
    raise RuntimeError(f"no server on port {port}")


def http_get(port, path, timeout, extra=b""):
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as sock:
        sock.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\n".encode() + extra
                     + b"Connection: close\r\n\r\n")
        data = b""
        while chunk := sock.recv(65536):
            data += chunk
    status = int(data.split(b" ", 2)[1])
    content_type = re.search(rb"(?im)^content-type:\s*([^\r\n;]*)", data)
    return status, content_type.group(1).decode() if content_type else "-"


# ---- measurements

def wrk(port, path, seconds, connections, headers=()):
    """(requests/s, p50 ms, p99 ms) of `wrk` on one thread; any non-2xx answer fails."""
    options = [arg for header in headers for arg in ("-H", header)]
    out = subprocess.run(["wrk", "-t1", f"-c{connections}", f"-d{seconds}s", "--latency",
                          *options, f"http://127.0.0.1:{port}{path}"],
                         capture_output=True, text=True, check=True).stdout
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if errors:
        raise RuntimeError(f"{errors.group(1)} answers were not 2xx:\n{out}")
    return rate, latency(out, "50%"), latency(out, "99%")


def latency(out, percent):
    value, unit = re.search(rf"{percent}\s+([\d.]+)(us|ms|s)", out).groups()
    return float(value) * {"us": 0.001, "ms": 1, "s": 1000}[unit]


def half_open(port):
    """Seconds until a fresh client is answered while HALF_OPEN heads stay unfinished."""
    held = []
    try:
        for _ in range(HALF_OPEN):
            sock = socket.create_connection(("127.0.0.1", port), timeout=5)
            sock.sendall(b"GET /floor HTTP/1.1\r\nHost: x\r\n")
            held.append(sock)
        time.sleep(0.5)
        start = time.monotonic()
        try:
            http_get(port, "/floor", 5)
            return f"{time.monotonic() - start:.3f} s"
        except OSError:
            return "no answer in 5 s"
    finally:
        for sock in held:
            sock.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seconds", type=int, default=5)
    parser.add_argument("--connections", type=int, default=8)
    parser.add_argument("--workers", type=int, nargs="+", default=[1, 2])
    parser.add_argument("--servers", nargs="+", default=["gunicorn", "waitress", "granian"])
    parser.add_argument("--waitress", nargs=2, type=int, help=argparse.SUPPRESS)
    parser.add_argument("--waitress-worker", type=int, help=argparse.SUPPRESS)
    options = parser.parse_args()
    if options.waitress:
        return waitress_prefork(*options.waitress)
    if options.waitress_worker is not None:
        return waitress_worker(options.waitress_worker)
    print(f"load average {os.getloadavg()[0]:.2f}; wrk -t1 -c{options.connections} "
          f"-d{options.seconds}s; latencies in ms")
    print("| server | workers | floor req/s | p50 | p99 | read req/s | p50 | p99 "
          f"| fresh client, {HALF_OPEN} heads unfinished | bad header answer |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for workers in options.workers:
        for server in options.servers:
            port = free_port()
            process = start(server, workers, port)
            try:
                wait_ready(port)
                row = [server, str(workers)]
                for path in PATHS.values():
                    rate, p50, p99 = wrk(port, path, options.seconds, options.connections)
                    row += [f"{rate:.0f}", f"{p50:.2f}", f"{p99:.2f}"]
                row.append(half_open(port))
                status, content_type = http_get(port, "/floor", 5, b"Bad Header\r\n")
                row.append(f"{status} {content_type}")
                print("| " + " | ".join(row) + " |", flush=True)
            finally:
                process.send_signal(signal.SIGTERM)
                try:
                    process.wait(timeout=15)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
    print(json.dumps({"load_average_after": os.getloadavg()[0]}))


if __name__ == "__main__":
    main()
