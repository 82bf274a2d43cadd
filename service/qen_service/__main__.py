"""qen-service: the REST facade of the engine classes over HTTP, in N worker processes.

Without --auth-url it runs in demo mode: a scripted authorization service with the
demo keys runs beside it, and the sample data is put in the store when it is empty.
"""

import argparse
import math
import os
import sys

from qen_engine import StoreUnavailableError

from .auth_service import DEMO_KEYS
from .classes import MEMORY, SAMPLE_CLASSES
from .supervisor import default_store, run

EXAMPLES = """\
Try (API keys: {keys}):
  curl -s -H 'X-API-Key: admin-key' {url}/order
  curl -s -G -H 'X-API-Key: reader-key' --data-urlencode 'catalog=["number","status","lines"]' {url}/order/_id/1001
  curl -s -G -H 'X-API-Key: reader-key' --data-urlencode 'q={{"status":"new"}}' -d id_only=1 {url}/order
  curl -s -X PATCH -H 'X-API-Key: admin-key' -d '{{"status":"shipped"}}' {url}/order/number/1004
  curl -s -X POST -H 'X-API-Key: admin-key' {url}/order/_id/1001/_/lines/L1/approve
  curl -s -X POST -H 'X-API-Key: empty-key' {url}/order/_/export
  curl -s -X POST -H 'X-API-Key: admin-key' -d '{{"group_by":"status","sum":"total"}}' {url}/order/_analyze
  curl -s -X POST -H 'X-API-Key: admin-key' -d '[{{"name":"order","id":"1003","op":"D"}}]' {url}/
  curl -s -H 'X-API-Key: empty-key' {url}/order        # 403: empty ACL
  curl -s {url}/order                                  # 401: no key
"""


def seconds(text):
    value = float(text)
    if not (math.isfinite(value) and value >= 0):
        raise argparse.ArgumentTypeError(f"needs a number of seconds, 0 or more: {text}")
    return value


def positive(text):
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"needs a whole number, 1 or more: {text}")
    return value


def parse_options(argv=None):
    parser = argparse.ArgumentParser(prog="qen-service", description=__doc__)
    add = parser.add_argument
    add("--host", default="127.0.0.1", help="address to listen on (default 127.0.0.1)")
    add("--port", type=int, default=8080, help="port to listen on; 0 picks a free one "
                                               "(default 8080)")
    add("--store", default=None, metavar="URL",
        help="the document store: sqlite:///PATH, postgresql://... or memory: (default: "
             "sqlite:/// of qen.sqlite3 in $QEN_DATA_DIR, else in ./qen-data)")
    add("--workers", type=positive, default=1, metavar="N",
        help="worker processes (default 1); all share the store")
    add("--threads", type=positive, default=8, metavar="N",
        help="request threads of each worker (default 8)")
    add("--pin-workers", action="store_true",
        help="run worker i on CPU i of those this process may use (round robin): on "
             "a host that runs this service alone, each worker then keeps one CPU's "
             "caches (default: the kernel moves workers freely)")
    add("--classes", default=SAMPLE_CLASSES, metavar="MODULE:NAME",
        help="the engine classes to serve: a dict {collection: class}, or a callable "
             "that takes the store URL and returns one (default: the sample classes)")
    add("--auth-url", default=None, metavar="URL",
        help="API root of the authorization service (default: demo mode, a scripted "
             "service with the demo keys)")
    add("--auth-timeout", type=seconds, default=5.0, metavar="SECONDS",
        help="time limit of each ACL lookup; past it the request answers 503 (default 5)")
    add("--acl-cache-seconds", type=seconds, default=0, metavar="N",
        help="reuse a granted ACL for N seconds: fewer lookups, but a revoked key is "
             "refused up to N seconds late (default 0: off)")
    add("--reset", action="store_true",
        help="empty the store before starting (the sample classes: start over with the "
             "sample data)")
    add("--debug-traces", action="store_true",
        help="send error traces to API callers too (default: log only)")
    add("--head-timeout", type=seconds, default=10.0, metavar="SECONDS",
        help="drop a request whose head is not complete this long after its first byte "
             "(default 10)")
    add("--body-timeout", type=seconds, default=30.0, metavar="SECONDS",
        help="drop a request whose body is not complete this long after its head "
             "(default 30)")
    add("--idle-timeout", type=seconds, default=30.0, metavar="SECONDS",
        help="close a kept-alive connection idle this long (default 30)")
    add("--max-connections", type=positive, default=1000, metavar="N",
        help="open connections each worker holds at most (default 1000)")
    add("--drain-seconds", type=seconds, default=10.0, metavar="SECONDS",
        help="on SIGTERM or SIGINT, time left to the requests in flight (default 10)")
    options = parser.parse_args(argv)
    if options.auth_timeout == 0:
        parser.error("--auth-timeout needs more than 0 seconds")
    if options.store == MEMORY and options.workers > 1:
        parser.error("a memory: store is one process's own: it takes --workers 1")
    if options.pin_workers and not hasattr(os, "sched_setaffinity"):
        parser.error("--pin-workers needs an operating system with sched_setaffinity")
    if options.store is None:
        options.store = default_store()
    return options


def main(argv=None):
    options = parse_options(argv)

    def ready(banner):
        print(banner)
        if options.auth_url is None:
            url = banner.split()[2]
            print(EXAMPLES.format(url=url, keys=", ".join(DEMO_KEYS)), end="")
        sys.stdout.flush()

    try:
        return run(options, ready)
    except (ImportError, AttributeError, ValueError, OSError, StoreUnavailableError) as error:
        # a store, classes or port that cannot be used: said plainly, before any worker
        # starts
        print(f"qen-service: cannot start: {type(error).__name__}: {error}", file=sys.stderr)
        return 2


if __name__ == "__main__":
    sys.exit(main())
