"""`python -m qen_service [--host H] [--port P] [--auth-timeout S] [--acl-cache-seconds N]
[--debug-traces]`: the demo with sample data, until Ctrl-C."""

import argparse
import logging
import math
import threading

from .auth_service import DEMO_KEYS
from .servers import DemoServers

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


def parse_options(argv=None):
    parser = argparse.ArgumentParser(prog="qen-service", description=__doc__)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=8080)
    parser.add_argument("--auth-timeout", type=seconds, default=5.0, metavar="SECONDS",
                        help="time limit of each ACL lookup; past it the request answers "
                             "503 (default 5)")
    parser.add_argument("--acl-cache-seconds", type=seconds, default=0, metavar="N",
                        help="reuse a granted ACL for N seconds: fewer lookups, but a "
                             "revoked key is refused up to N seconds late (default 0: off)")
    parser.add_argument("--debug-traces", action="store_true",
                        help="send error traces to API callers too (default: log only)")
    options = parser.parse_args(argv)
    if options.auth_timeout == 0:
        parser.error("--auth-timeout needs more than 0 seconds")
    return options


def main():
    options = parse_options()
    logging.basicConfig(level=logging.INFO,
                        format="%(asctime)s %(levelname)s %(name)s: %(message)s")
    servers = DemoServers(options.host, options.port, auth_timeout=options.auth_timeout,
                          acl_cache_seconds=options.acl_cache_seconds,
                          debug_traces=options.debug_traces)
    print(f"qen_api demo on {servers.base_url} (authorization service {servers.auth.api_root})")
    print(EXAMPLES.format(url=servers.base_url, keys=", ".join(DEMO_KEYS)), flush=True)
    try:
        threading.Event().wait()
    except KeyboardInterrupt:
        print("stopping")
    finally:
        servers.stop()


if __name__ == "__main__":
    main()
