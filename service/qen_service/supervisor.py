"""The supervisor: prepares the store, reserves the port, runs N worker processes on
it and stops them gracefully.

Workers are fresh interpreters (`python -m qen_service.worker`), not forks: no lock,
thread or connection of this process ever reaches them. Each listens on the port
with a socket of its own (SO_REUSEPORT), and the kernel spreads new connections over
them: on one shared socket, the first worker awake took every connection of a burst.
This process binds the port first, without listening, so that it stays the
service's while workers come and go.

In demo mode (no `--auth-url`) the scripted authorization service runs here, once,
for all workers.
"""

import json
import logging
import os
import select
import signal
import subprocess
import sys
import threading
import time

from .auth_service import AuthService
from .classes import MEMORY, engine_of, open_classes
from .http_server import reserve_port

log = logging.getLogger("qen_service")

LOG_FORMAT = "%(asctime)s %(levelname)s %(name)s[%(process)d]: %(message)s"
SQLITE = "sqlite:///"
CRASH_LOOP_SECONDS = 3        # a worker that dies this soon after its start is not restarted
KILL_GRACE_SECONDS = 5        # past the drain time, a worker still running is killed
START_SECONDS = 60            # time for the first workers to listen
DEV_MODE = ["-X", "dev"] if sys.flags.dev_mode else []   # workers run as the supervisor


class Worker:
    """Worker number `slot` (0 to N-1); a worker started in place of another keeps its slot."""

    def __init__(self, config, slot):
        self.started = time.monotonic()
        self.slot = slot
        config = {**config, "cpu": cpu_of(slot) if config["pin_workers"] else None}
        self.process = subprocess.Popen(
            [sys.executable, *DEV_MODE, "-m", "qen_service.worker", json.dumps(config)],
            pass_fds=(config["ready_fd"],))

    @property
    def pid(self):
        return self.process.pid


def run(options, ready=print):
    """Serve until SIGTERM or SIGINT; the process's exit code. `ready(text)` gets the
    banner once every worker listens."""
    logging.basicConfig(level=logging.INFO, format=LOG_FORMAT)
    stopping = threading.Event()
    for signum in (signal.SIGTERM, signal.SIGINT):   # SIGINT too: `&` left it ignored
        signal.signal(signum, lambda *_: stopping.set())
    if options.store != MEMORY:           # a memory store is each worker's own: made there
        make_data_folder(options.store)
        engine_of(open_classes(options.classes, options.store, True, options.reset)).close()
    auth = AuthService(host="127.0.0.1").start() if options.auth_url is None else None
    port_holder = reserve_port(options.host, options.port)
    ready_in, ready_out = os.pipe()
    try:
        host, port = port_holder.getsockname()[:2]
        config = worker_config(options, port, ready_out,
                               auth.api_root if auth else options.auth_url)
        workers = [Worker(config, slot) for slot in range(options.workers)]
        if wait_ready(ready_in, workers, stopping):
            ready(f"qen-service on http://{host}:{port}/api/v1 with {options.workers} "
                  f"worker(s), store {options.store}"
                  + (f" (demo mode: authorization service {auth.api_root})" if auth else ""))
        return supervise(workers, config, stopping, options.drain_seconds)
    finally:
        port_holder.close()
        os.close(ready_in)
        os.close(ready_out)
        if auth is not None:
            auth.stop()


def worker_config(options, port, ready_fd, auth_url):
    names = ("host", "store", "classes", "auth_timeout", "acl_cache_seconds", "debug_traces",
             "threads", "head_timeout", "body_timeout", "idle_timeout", "max_connections",
             "drain_seconds", "pin_workers")
    return {"port": port, "ready_fd": ready_fd, "auth_url": auth_url, "log_format": LOG_FORMAT,
            **{name: getattr(options, name) for name in names}}


def cpu_of(slot):
    """The CPU of worker `slot` with --pin-workers: those this process may run on, in
    turn. One CPU per worker keeps the handoffs between its threads (every request
    passes from waitress's event loop to a request thread and back, each time with the
    interpreter lock) on one CPU's caches: on an idle 2-CPU host, one unpinned worker
    served a document read about half as fast as one pinned."""
    cpus = sorted(os.sched_getaffinity(0))
    return cpus[slot % len(cpus)]


def wait_ready(ready_in, workers, stopping):
    """Whether every worker said it listens (one byte each on the pipe) in time."""
    pending, deadline = len(workers), time.monotonic() + START_SECONDS
    while pending and not stopping.is_set() and time.monotonic() < deadline:
        if any(worker.process.poll() is not None for worker in workers):
            return False                  # supervise() sees it and stops
        if select.select([ready_in], [], [], 0.2)[0]:
            pending -= len(os.read(ready_in, pending))
    return pending == 0


def supervise(workers, config, stopping, drain_seconds):
    """Keep the workers running until `stopping`; then stop them. The exit code: 0, or 1
    when a worker died at its start."""
    code = 0
    try:
        while True:
            for n, worker in enumerate(workers):
                status = worker.process.poll()
                if status is None or stopping.is_set():
                    continue
                if time.monotonic() - worker.started < CRASH_LOOP_SECONDS:
                    log.error("worker %d exited at start (%s): stopping", worker.pid, status)
                    code = 1
                    stopping.set()
                    break
                log.error("worker %d exited (%s): starting another", worker.pid, status)
                workers[n] = Worker(config, worker.slot)
            if stopping.wait(0.2):
                break
    finally:
        stop_workers(workers, drain_seconds + KILL_GRACE_SECONDS)
    return code


def stop_workers(workers, limit):
    """SIGTERM to every worker; wait for them up to `limit` seconds, then kill."""
    for worker in workers:
        if worker.process.poll() is None:
            worker.process.send_signal(signal.SIGTERM)
    deadline = time.monotonic() + limit
    for worker in workers:
        try:
            worker.process.wait(timeout=max(0.0, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            log.error("worker %d did not stop in time: killed", worker.pid)
            worker.process.kill()
            worker.process.wait()
    for worker in workers:
        if worker.process.returncode not in (0, -signal.SIGTERM):
            log.warning("worker %d ended with %s", worker.pid, worker.process.returncode)


def make_data_folder(store):
    """The folder of an SQLite store's file, made when missing."""
    if store.startswith(SQLITE):
        folder = os.path.dirname(store[len(SQLITE):])
        if folder:
            os.makedirs(folder, exist_ok=True)


def default_store():
    """sqlite:/// of qen.sqlite3 in $QEN_DATA_DIR, else ./qen-data."""
    folder = os.path.abspath(os.environ.get("QEN_DATA_DIR") or "qen-data")
    return SQLITE + os.path.join(folder, "qen.sqlite3")
