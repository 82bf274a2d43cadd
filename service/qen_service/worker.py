"""One worker process: the app on a listening socket of its own, on the service's port.

Started by the supervisor as `python -m qen_service.worker CONFIG`, CONFIG being JSON
with the port, the pipe to say "listening" on, and the service's settings. Everything
that holds connections (the engine's, the Permgate pool, the ACL cache) is made here,
in the worker, never inherited. SIGTERM or SIGINT: stop accepting, finish the requests in
flight (bounded), close the store, exit 0.
"""

import json
import logging
import os
import signal
import sys
import threading

from .access import AclSource
from .classes import MEMORY, engine_of, open_classes
from .http_server import Server, listening_socket
from .routes import create_app

log = logging.getLogger("qen_service")


def main(argv=None):
    config = json.loads((sys.argv[1:] if argv is None else argv)[0])
    if config["cpu"] is not None:         # first: the threads started below inherit it
        os.sched_setaffinity(0, {config["cpu"]})
    logging.basicConfig(level=logging.INFO, format=config["log_format"])
    # "Task queue depth is N" at every request queued behind busy threads: load, not fault
    logging.getLogger("waitress.queue").setLevel(logging.ERROR)
    stopping = threading.Event()
    for signum in (signal.SIGTERM, signal.SIGINT):   # SIGINT too: `&` left it ignored
        signal.signal(signum, lambda *_: stopping.set())
    watch_supervisor(stopping)
    listener = listening_socket(config["host"], config["port"])
    # a memory store is this process's own: the sample data is put in it here
    classes = open_classes(config["classes"], config["store"], config["store"] == MEMORY)
    engine = engine_of(classes)
    try:
        acls = AclSource(config["auth_url"], config["auth_timeout"],
                         config["acl_cache_seconds"])
        app = create_app(classes, acls, config["debug_traces"], health=engine.ping)
        server = Server(app, sock=listener, threads=config["threads"],
                        head_timeout=config["head_timeout"],
                        body_timeout=config["body_timeout"],
                        idle_timeout=config["idle_timeout"],
                        max_connections=config["max_connections"])
        os.write(config["ready_fd"], b"1")
        os.close(config["ready_fd"])
        server.serve(stopping, config["drain_seconds"])
    finally:
        engine.close()
    return 0


def watch_supervisor(stopping, every=1.0):
    """Stop when the supervisor is gone (killed outright): a worker never outlives it."""
    supervisor = os.getppid()

    def watch():
        while not stopping.wait(every):
            if os.getppid() != supervisor:
                log.error("supervisor %d is gone: stopping", supervisor)
                stopping.set()

    threading.Thread(target=watch, daemon=True, name="qen-supervisor-watch").start()


if __name__ == "__main__":
    sys.exit(main())
