"""The supervisor: prepares the store, opens the listening socket, runs N worker
processes on it and stops them gracefully.

Workers are fresh interpreters (`python -m qen_service.worker`), not forks: they
inherit the listening socket and nothing else, so no lock, thread or connection of
this process ever reaches them. The kernel hands each new connection to one of the
workers waiting on the shared socket.

In demo mode (no `--auth-url`) the scripted authorization service runs here, once,
for all workers.
"""

import json
import logging
import os
import signal
import socket
import subprocess
import sys
import threading
import time

from .auth_service import AuthService
from .classes import engine_of, open_classes

log = logging.getLogger("qen_service")

LOG_FORMAT = "%(asctime)s %(levelname)s %(name)s[%(process)d]: %(message)s"
SQLITE, MEMORY = "sqlite:///", "memory:"
CRASH_LOOP_SECONDS = 3        # a worker that dies this soon after its start is not restarted
KILL_GRACE_SECONDS = 5
DEV_MODE = ["-X", "dev"] if sys.flags.dev_mode else []   # workers run as the supervisor        # past the drain time, a worker still running is killed


class Worker:
    def __init__(self, config):
        self.started = time.monotonic()
        self.process = subprocess.Popen(
            [sys.executable, *DEV_MODE, "-m", "qen_service.worker", json.dumps(config)],
            pass_fds=(config["listen_fd"],))

    @property
    def pid(self):
        return self.process.pid


def run(options, ready=print):
    """Serve until SIGTERM or SIGINT; the process's exit code. `ready(text)` gets the
    banner once the socket listens."""
    logging.basicConfig(level=logging.INFO, format=LOG_FORMAT)
    stopping = threading.Event()
    for signum in (signal.SIGTERM, signal.SIGINT):   # SIGINT too: `&` left it ignored
        signal.signal(signum, lambda *_: stopping.set())
    if options.store != MEMORY:           # a memory store is each worker's own: made there
        make_data_folder(options.store)
        engine_of(open_classes(options.classes, options.store, True, options.reset)).close()
    auth = AuthService(host="127.0.0.1").start() if options.auth_url is None else None
    listener = socket.create_server((options.host, options.port), backlog=2048)
    try:
        config = worker_config(options, listener, auth.api_root if auth else options.auth_url)
        host, port = listener.getsockname()[:2]
        ready(f"qen-service on http://{host}:{port}/api/v1 with {options.workers} "
              f"worker(s), store {options.store}"
              + (f" (demo mode: authorization service {auth.api_root})" if auth else ""))
        return supervise(config, options.workers, stopping, options.drain_seconds)
    finally:
        listener.close()
        if auth is not None:
            auth.stop()


def worker_config(options, listener, auth_url):
    listener.set_inheritable(True)
    names = ("store", "classes", "auth_timeout", "acl_cache_seconds", "debug_traces",
             "threads", "head_timeout", "body_timeout", "idle_timeout", "max_connections",
             "drain_seconds")
    return {"listen_fd": listener.fileno(), "auth_url": auth_url, "log_format": LOG_FORMAT,
            **{name: getattr(options, name) for name in names}}


def supervise(config, count, stopping, drain_seconds):
    """Keep `count` workers running until `stopping`; then stop them. The exit code: 0,
    or 1 when a worker kept dying at start."""
    workers = [Worker(config) for _ in range(count)]
    code = 0
    try:
        while not stopping.wait(0.2):
            for n, worker in enumerate(workers):
                status = worker.process.poll()
                if status is None:
                    continue
                if time.monotonic() - worker.started < CRASH_LOOP_SECONDS:
                    log.error("worker %d exited at start (%s): stopping", worker.pid, status)
                    code = 1
                    stopping.set()
                    break
                log.error("worker %d exited (%s): starting another", worker.pid, status)
                workers[n] = Worker(config)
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
