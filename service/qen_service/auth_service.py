"""A local authorization service with scripted API keys, for the demo and its tests.

It answers the ACL lookup that `Permgate` makes: POST <root>role/_/get_api_acl
with the JSON members "api_key" and "app_name". A known key answers 200 with
{"id", "name", "acl"}; an unknown key 401, a revoked key or another
application 403, each with a JSON "message".

It speaks HTTP/1.1 with kept-alive connections, so pooled lookups reuse them,
and keeps no record that grows with traffic: only the live connections, a
count of accepted ones, and, when asked for, the latest few lookup bodies.
"""

import copy
import json
import socket
import sys
import threading
from collections import deque
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOOKUP_PATH = "/api/role/_/get_api_acl"
APP_NAME = "qen-auth"
POLL_SECONDS = 0.05                # how soon stop() is noticed

DEMO_KEYS = {
    "admin-key": {"id": "demo-admin", "name": "Administrator", "acl": ["*"]},
    "reader-key": {"id": "demo-reader", "name": "Read-only",
                   "acl": ["order.read", "customer.read"]},
    "clerk-key": {"id": "demo-clerk", "name": "Order clerk",
                  "acl": ["order.read", "order.write", "order.action.approve"]},
    "empty-key": {"id": "demo-empty", "name": "No grants", "acl": []},
    "revoked-key": {"id": "demo-revoked", "name": "Revoked", "acl": ["*"], "revoked": True},
}


def lookup(keys, request):
    """(status, answer) for one lookup request body."""
    if not isinstance(request, dict) or not isinstance(request.get("api_key"), str):
        return 400, {"message": "Lookup needs a JSON object with api_key and app_name"}
    if request.get("app_name") != APP_NAME:
        return 403, {"message": f"Application {request.get('app_name')} is not served here"}
    entry = keys.get(request["api_key"])
    if entry is None:
        return 401, {"message": "Unknown API key"}
    if entry.get("revoked"):
        return 403, {"message": f"API key of {entry['id']} is revoked"}
    return 200, {"id": entry["id"], "name": entry["name"], "acl": list(entry["acl"])}


class AuthService:
    """The service on a loopback port, served from a daemon thread.

    `keys` is this service's own copy: change it to revoke or grant while it
    runs. `record` keeps the latest that many lookup bodies in `lookups`
    (0, the default, keeps none); `connections` counts accepted connections.
    """

    def __init__(self, keys=None, host="127.0.0.1", port=0, record=0):
        self.keys = copy.deepcopy(DEMO_KEYS if keys is None else keys)
        self.lookups = deque(maxlen=record)
        self.connections = 0
        self._open = set()                # sockets of live connections, closed by stop()
        self._lock = threading.Lock()
        self.server = _Server((host, port), _handler_for(self))
        self.thread = threading.Thread(target=self.server.serve_forever, args=(POLL_SECONDS,),
                                       daemon=True, name="qen-demo-auth")

    @property
    def api_root(self):
        host, port = self.server.server_address[:2]
        return f"http://{host}:{port}/api/"

    def start(self):
        self.thread.start()
        return self

    def stop(self):
        """Stop accepting and end the kept-alive connections too, so that a pooled
        client sees the service gone rather than a connection it still holds."""
        if not self.thread.is_alive():
            return
        self.server.shutdown()
        self.server.server_close()
        self.thread.join()
        with self._lock:
            live = list(self._open)
        for connection in live:
            try:
                connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass                      # already closed by its client

    def _opened(self, connection):
        with self._lock:
            self.connections += 1
            self._open.add(connection)

    def _closed(self, connection):
        with self._lock:
            self._open.discard(connection)


class _Server(ThreadingHTTPServer):
    def handle_error(self, request, client_address):
        if not isinstance(sys.exception(), ConnectionError):
            super().handle_error(request, client_address)
        # a client that drops its kept-alive connection is no fault of ours


def _handler_for(service):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"     # kept-alive connections
        # Headers and body leave in one write at the end of each exchange, and
        # Nagle is off: a kept-alive exchange never waits on a delayed ACK.
        wbufsize = -1
        disable_nagle_algorithm = True

        def setup(self):
            super().setup()
            service._opened(self.connection)

        def finish(self):
            service._closed(self.connection)
            super().finish()

        def do_POST(self):
            size = int(self.headers.get("Content-Length") or 0)
            data = self.rfile.read(size)  # read whole, so the connection stays usable
            if self.path != LOOKUP_PATH:
                return self._send(404, {"message": f"No endpoint {self.path}"})
            try:
                request = json.loads(data)
            except ValueError:
                return self._send(400, {"message": "Lookup body is not JSON"})
            service.lookups.append(request)
            self._send(*lookup(service.keys, request))

        def _send(self, status, answer):
            data = json.dumps(answer).encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def log_message(self, format, *args):
            pass                          # keep the demo's console for its own output

    return Handler
