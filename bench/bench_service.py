"""The service as deployed (`python -m qen_service`), under `wrk` on 127.0.0.1.

One run measures requests/s, p50 and p99 of
  - a document read (GET /order/_id/1001) and a filtered search (q={"status":"new"}),
  - with 1 and 2 worker processes,
  - on SQLite and on PostgreSQL,
  - with the ACL looked up on every request, and with the ACL cache,
beside the same server (a waitress per worker process, as the service runs) answering
a bare WSGI JSON body: the server's own floor. It ends with the ratio of 2 workers to
1 on the document read (ACL cache on, SQLite), best of alternated runs, as the
service starts by default and with --pin-workers.

PostgreSQL: `--postgres URL`, else a private cluster in a temporary folder (the
engine's test support; needs Debian's postgresql), else it is left out.

    python bench/bench_service.py [--seconds 5] [--connections 16] [--stores sqlite postgresql]
                                   [--repeat 3] [--scaling-only]
"""

import argparse
import contextlib
import os
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from urllib.parse import quote

import requests

BENCH = Path(__file__).resolve().parent
sys.path.insert(0, str(BENCH))

from bench_servers import free_port, wait_ready, wrk  # noqa: E402

PATHS = {
    "read": "/api/v1/order/_id/1001",
    "search": "/api/v1/order?q=" + quote('{"status":"new"}'),
}
ACL_MODES = {"lookup": [], "cache": ["--acl-cache-seconds", "60"]}


@contextlib.contextmanager
def service(store, workers, acl_mode, *options):
    process = subprocess.Popen(
        [sys.executable, "-m", "qen_service", "--port", "0", "--store", store, "--reset",
         "--workers", str(workers), *ACL_MODES[acl_mode], *options],
        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        root = process.stdout.readline().split()[2].removesuffix("/api/v1")
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            with contextlib.suppress(requests.RequestException):
                if requests.get(root + "/healthz", timeout=2).status_code == 200:
                    break
            time.sleep(0.2)
        yield int(root.rsplit(":", 1)[1])
    finally:
        process.send_signal(signal.SIGTERM)
        process.wait(timeout=30)


@contextlib.contextmanager
def floor(workers):
    port = free_port()
    process = subprocess.Popen([sys.executable, str(BENCH / "bench_servers.py"), "--waitress",
                                str(workers), str(port)], stderr=subprocess.DEVNULL)
    try:
        wait_ready(port)
        yield port
    finally:
        process.send_signal(signal.SIGTERM)
        process.wait(timeout=30)


@contextlib.contextmanager
def postgres(url):
    if url:
        yield url
        return
    from qen_engine.testing import PostgresCluster, PostgresUnavailable
    try:
        cluster = PostgresCluster().start()
    except PostgresUnavailable:
        yield None
        return
    try:
        yield cluster.new_database()
    finally:
        cluster.remove()


def measure(port, path, options):
    wrk(port, path, 1, options.connections, headers=["X-API-Key: reader-key"])   # warm-up
    return wrk(port, path, options.seconds, options.connections,
               headers=["X-API-Key: reader-key"])


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seconds", type=int, default=5)
    parser.add_argument("--connections", type=int, default=16)
    parser.add_argument("--stores", nargs="+", default=["sqlite", "postgresql"])
    parser.add_argument("--repeat", type=int, default=3,
                        help="alternated runs of the 1-to-2-worker comparison")
    parser.add_argument("--scaling-only", action="store_true",
                        help="only the 1-to-2-worker comparison")
    parser.add_argument("--postgres", help="a PostgreSQL URL (default: a private cluster)")
    options = parser.parse_args()
    print(f"load average before: {os.getloadavg()[0]:.2f}; wrk -t1 "
          f"-c{options.connections} -d{options.seconds}s; latencies in ms")
    if options.scaling_only:
        with tempfile.TemporaryDirectory() as folder:
            scaling(f"sqlite:///{folder}/qen.sqlite3", options)
        return
    print("| store | workers | ACL | request | req/s | p50 | p99 |")
    print("|---|---|---|---|---|---|---|")
    rates = {}

    def row(*cells):
        print("| " + " | ".join(cells) + " |", flush=True)

    for workers in (1, 2):
        with floor(workers) as port:
            rate, p50, p99 = measure(port, "/floor", options)
        row("-", str(workers), "-", "bare WSGI JSON body (floor)", f"{rate:.0f}",
            f"{p50:.2f}", f"{p99:.2f}")
    with tempfile.TemporaryDirectory() as folder, \
            postgres(options.postgres if "postgresql" in options.stores else "") as pg:
        stores = {"sqlite": f"sqlite:///{folder}/qen.sqlite3", "postgresql": pg}
        for store in options.stores:
            if not stores[store]:
                print(f"({store}: not available, left out)")
                continue
            for workers in (1, 2):
                for acl_mode in ACL_MODES:
                    with service(stores[store], workers, acl_mode) as port:
                        for name, path in PATHS.items():
                            rate, p50, p99 = measure(port, path, options)
                            rates[store, workers, acl_mode, name] = rate
                            row(store, str(workers), acl_mode, name, f"{rate:.0f}",
                                f"{p50:.2f}", f"{p99:.2f}")
        if "sqlite" in options.stores:
            scaling(stores["sqlite"], options)
    print(f"load average after: {os.getloadavg()[0]:.2f}")


def scaling(store, options):
    """2 workers against 1 on the document read (ACL cache, SQLite), as the service
    starts by default and with --pin-workers: both services up at once, their wrk runs
    alternated, the best of `--repeat` each, so that the load of other work on the
    machine meets both alike."""
    for pinning in ([], ["--pin-workers"]):
        best = {1: 0.0, 2: 0.0}
        with service(store, 1, "cache", *pinning) as one, \
                service(store, 2, "cache", *pinning) as two:
            for _ in range(options.repeat):
                for workers, port in ((1, one), (2, two)):
                    rate = measure(port, PATHS["read"], options)[0]
                    best[workers] = max(best[workers], rate)
        print(f"document read, ACL cache, SQLite, {' '.join(pinning) or 'defaults'}, best "
              f"of {options.repeat} alternated runs: 1 worker {best[1]:.0f} req/s, "
              f"2 workers {best[2]:.0f} req/s, ratio {best[2] / best[1]:.2f}", flush=True)

if __name__ == "__main__":
    main()
