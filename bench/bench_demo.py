"""The demo service under load, served from a child process on loopback.

Throughput: requests/s for one document read (GET /order/_id/1001) on one
kept-alive connection, side by side in one run: the caller's ACL looked up at
the local authorization service on every request, the same with the ACL cache
on, and a fixed ACL (no lookup at all: the floor of the rest of the stack).

Memory: resident memory of the demo process (lookup on every request) while
client threads, each on its own kept-alive connection, send the load test's
mix of calls: measured after a warm-up, and again after every batch until
`--memory-requests` requests have been answered.

    python bench/bench_demo.py [--reads 2000] [--repeat 3]
                               [--memory-requests 30000] [--clients 8]
                               [--skip-throughput] [--skip-memory]
"""

import argparse
import http.client
import subprocess
import sys
import time
from pathlib import Path


from qen_service.load import MIX, run_load

READ_PATH = "/api/v1/order/_id/1001"
MODES = {
    "lookup": "ACL looked up on every request",
    "cache": "ACL cache on (60 s)",
    "fixed": "fixed ACL, no lookup",
}


# ---- the child: one demo service until its standard input closes

def serve(mode):
    import logging

    logging.getLogger("waitress.queue").setLevel(logging.ERROR)   # busy workers: expected
    from qen_service.routes import create_app
    from qen_service.servers import DemoServers, WebServer
    from qen_engine import Acl
    from qen_engine.samples import make_sample_engine

    if mode == "fixed":
        class FixedAcl:
            def acl_for(self, api_key):
                return Acl(content=["*"])

        running = WebServer(create_app(make_sample_engine("bench").classes, FixedAcl()),
                            "127.0.0.1", 0)
        port = running.port
    else:
        running = DemoServers(acl_cache_seconds=60 if mode == "cache" else 0)
        port = running.server.port
    print(port, flush=True)
    sys.stdin.read()
    running.stop()


class Child:
    """`serve(mode)` in a child process; `base_url`, `rss_kb()`, `stop()`."""

    def __init__(self, mode):
        self.process = subprocess.Popen([sys.executable, __file__, "--serve", mode],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        text=True)
        self.port = int(self.process.stdout.readline())
        self.base_url = f"http://127.0.0.1:{self.port}/api/v1"

    def rss_kb(self):
        with open(f"/proc/{self.process.pid}/status") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        raise RuntimeError("no VmRSS line")

    def stop(self):
        self.process.stdin.close()
        self.process.wait(timeout=30)


# ---- throughput

def reads_per_second(port, reads):
    """Requests/s of `reads` sequential document reads on one kept-alive connection."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    headers = {"X-API-Key": "reader-key"}
    try:
        start = time.perf_counter()
        for _ in range(reads):
            connection.request("GET", READ_PATH, headers=headers)
            answer = connection.getresponse()
            answer.read()
            if answer.status != 200:
                raise RuntimeError(f"read answered {answer.status}")
        return reads / (time.perf_counter() - start)
    finally:
        connection.close()


def throughput(reads, repeat):
    children = {mode: Child(mode) for mode in MODES}
    try:
        for child in children.values():
            reads_per_second(child.port, 200)                 # warm-up
        best = {mode: 0.0 for mode in MODES}
        for _ in range(repeat):                               # interleaved: same noise
            for mode, child in children.items():
                best[mode] = max(best[mode], reads_per_second(child.port, reads))
    finally:
        for child in children.values():
            child.stop()
    floor = best["fixed"]
    print(f"GET {READ_PATH}, one kept-alive connection, {reads} reads, best of {repeat}")
    for mode, label in MODES.items():
        print(f"  {label:32s} {best[mode]:8.0f} requests/s   {best[mode] / floor:5.2f} x fixed")


# ---- memory

def memory_growth(total, clients, warmup_rounds=30):
    child = Child("lookup")
    per_batch = clients * len(MIX) * 40
    try:
        warm = run_load(child.base_url, clients, warmup_rounds)
        check(warm)
        start_kb, answered, samples = child.rss_kb(), 0, []
        while answered < total:
            outcome = run_load(child.base_url, clients, 40)
            check(outcome)
            answered += outcome.calls
            samples.append((answered, child.rss_kb()))
    finally:
        child.stop()
    print(f"resident memory, {clients} clients on kept-alive connections, the load mix "
          f"({len(MIX)} calls a round); after a warm-up of {warm.calls} requests:")
    print(f"  start {start_kb} KB")
    shown = samples[:: max(1, len(samples) // 8)]
    for answered, kb in shown + samples[-1:] * (shown[-1] != samples[-1]):
        print(f"  after {answered:6d} requests: {kb} KB ({kb - start_kb:+d} KB)")
    print(f"  growth over {answered} requests: {samples[-1][1] - start_kb:+d} KB "
          f"(batches of {per_batch} requests)")


def check(outcome):
    if outcome.wrong:
        raise RuntimeError(f"wrong answers: {outcome.wrong[:3]}")


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--serve", choices=MODES, help=argparse.SUPPRESS)
    parser.add_argument("--reads", type=int, default=2000)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--memory-requests", type=int, default=30_000)
    parser.add_argument("--clients", type=int, default=8)
    parser.add_argument("--skip-throughput", action="store_true")
    parser.add_argument("--skip-memory", action="store_true")
    options = parser.parse_args()
    if options.serve:
        return serve(options.serve)
    if not options.skip_throughput:
        throughput(options.reads, options.repeat)
    if not options.skip_memory:
        memory_growth(options.memory_requests, options.clients)


if __name__ == "__main__":
    main()
