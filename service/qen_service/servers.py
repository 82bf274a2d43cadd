"""The service and its authorization service in threads of this process, on loopback:
the fast end-to-end tests' servers (the deployed service is `supervisor`'s)."""

import threading

from qen_engine.samples import make_sample_engine

from .access import AclSource
from .auth_service import AuthService
from .http_server import Server
from .routes import create_app

WORKER_THREADS = 8


class DemoServers:
    """The running pair; `base_url` is the demo's API root, `stop()` ends both.

    `auth_timeout` limits each ACL lookup (seconds), `acl_cache_seconds` above 0
    reuses a granted ACL for that long, `debug_traces` sends error traces to
    callers, `auth_record` keeps the latest that many lookup bodies at the
    authorization service (`auth.lookups`).
    """

    def __init__(self, host="127.0.0.1", port=0, auth_port=0, engine=None, auth_keys=None,
                 auth_timeout=5, acl_cache_seconds=0, debug_traces=False, auth_record=0):
        self.engine = engine if engine is not None else make_sample_engine("demo")
        self.auth = AuthService(auth_keys, host, auth_port, record=auth_record).start()
        try:
            self.acls = AclSource(self.auth.api_root, auth_timeout, acl_cache_seconds)
            app = create_app(self.engine.classes, self.acls, debug_traces)
            self.server = WebServer(app, host, port)
        except BaseException:
            self.auth.stop()
            raise

    @property
    def base_url(self):
        return f"http://{self.server.host}:{self.server.port}/api/v1"

    def stop(self):
        self.server.stop()
        self.auth.stop()


class WebServer:
    """A WSGI app served by the service's own server (`http_server.Server`) from a daemon
    thread, until `stop()`."""

    def __init__(self, app, host, port, threads=WORKER_THREADS):
        self._server = Server(app, host=host, port=port, threads=threads)
        self.host, self.port = self._server.host, self._server.port
        self._stopping = threading.Event()
        self.thread = threading.Thread(target=self._server.serve, args=(self._stopping, 0),
                                       daemon=True, name="qen-demo")
        self.thread.start()

    def stop(self):
        self._stopping.set()
        self.thread.join()
