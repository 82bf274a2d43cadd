"""The HTTP server of one worker: waitress, with JSON error answers, time limits for
reading a request, and a graceful stop.

waitress reads every request head and body on its event loop and hands only complete
requests to its threads, so a client that sends a head slowly, or never finishes it,
holds a socket but no thread. What this module adds:

  - the server's own refusals (400 bad request line or header, 413, 431, 501) answer
    `{"type", "message"}` JSON, like the app's;
  - a request whose head is not complete `head_timeout` seconds after its first byte,
    or whose body is not complete `body_timeout` seconds after its head, is dropped;
    a kept-alive connection idle for `idle_timeout` seconds is closed;
  - `serve(stopping)`: runs until the event is set, then stops accepting, lets the
    requests in flight finish (at most `drain_seconds`) and closes every connection.
"""

import json
import socket
import time

from waitress import wasyncore
from waitress.adjustments import Adjustments
from waitress.channel import HTTPChannel
from waitress.server import TcpWSGIServer
from waitress.task import ErrorTask, ThreadedTaskDispatcher

POLL_SECONDS = 0.05               # how soon a stop is noticed
CHECK_SECONDS = 1                 # how often the time limits are checked
MAX_HEAD_BYTES = 64 * 1024       # request line and headers; more answers 431


BACKLOG = 2048


def listening_socket(host, port, listen=True):
    """A TCP socket bound to `host`:`port` with SO_REUSEPORT, so that each worker
    listens on the service's port with its own; `listen` False only holds the port."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    sock = socket.socket(family, socket.SOCK_STREAM)
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        sock.bind((host, port))
        if listen:
            sock.listen(BACKLOG)
    except BaseException:
        sock.close()
        raise
    return sock


def reserve_port(host, port):
    """A socket that holds `host`:`port` (0: a free port) for the workers' sockets to
    join. The port is first bound alone, so that a service already listening there
    (whose sockets would let ours join and take half its connections) is an error."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family, socket.SOCK_STREAM) as probe:
        probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        probe.bind((host, port))
        port = probe.getsockname()[1]
    return listening_socket(host, port, listen=False)


class JsonErrorTask(ErrorTask):
    """The server's own refusal as `{"type", "message"}` JSON, "BadRequest" style."""

    def execute(self):
        error = self.request.error
        body = json.dumps({"type": error.reason.title().replace(" ", ""),
                           "message": f"{error.reason}: {error.body}"}).encode()
        self.status = f"{error.code} {error.reason}"
        self.response_headers.append(("Content-Type", "application/json"))
        self.set_close_on_finish()
        self.content_length = len(body)
        self.write(body)


class Channel(HTTPChannel):
    """A connection that notes when the request being read began, and its body."""

    error_task_class = JsonErrorTask
    head_since = body_since = None    # monotonic times; None when no request is being read

    def received(self, data):
        now = time.monotonic()
        if self.request is None:
            self.head_since, self.body_since = now, None
        result = super().received(data)
        request = self.request
        if request is None:
            self.head_since = self.body_since = None
        elif request.headers_finished and self.body_since is None:
            self.body_since = now
        return result

    def overdue(self, now, head_timeout, body_timeout):
        if self.body_since is not None:
            return now - self.body_since > body_timeout
        return self.head_since is not None and now - self.head_since > head_timeout

    def busy(self):
        """A request is being read, run or answered on this connection."""
        return bool(self.requests or self.total_outbufs_len or self.request is not None)


class Server(TcpWSGIServer):
    """waitress's TCP server with the `Channel` above and the read time limits.

    `sock` is a listening socket made by `listening_socket`, or None to bind
    `host`:`port`.
    """

    channel_class = Channel

    def __init__(self, app, sock=None, host="127.0.0.1", port=0, threads=8,
                 head_timeout=10, body_timeout=30, idle_timeout=30, max_connections=1000):
        adj = Adjustments(host=host, port=port, threads=threads, channel_timeout=idle_timeout,
                          connection_limit=max_connections, cleanup_interval=CHECK_SECONDS,
                          ident="qen-service", backlog=BACKLOG,
                          max_request_header_size=MAX_HEAD_BYTES)
        self.head_timeout, self.body_timeout = head_timeout, body_timeout
        dispatcher = ThreadedTaskDispatcher()
        dispatcher.set_thread_count(threads)
        sockinfo = None if sock is None else (sock.family, sock.type, sock.proto,
                                              sock.getsockname())
        self.socket_map = {}
        super().__init__(app, self.socket_map, _sock=sock, dispatcher=dispatcher, adj=adj,
                         sockinfo=sockinfo, bind_socket=sock is None)
        self.host, self.port = self.effective_host, int(self.effective_port)

    def maintenance(self, now):
        super().maintenance(now)          # idle kept-alive connections
        clock = time.monotonic()
        for channel in list(self.active_channels.values()):
            if channel.overdue(clock, self.head_timeout, self.body_timeout):
                channel.will_close = True

    def serve(self, stopping, drain_seconds=10):
        """Serve until `stopping` is set; then drain and close everything."""
        try:
            while not stopping.is_set():
                wasyncore.loop(timeout=POLL_SECONDS, map=self.socket_map, use_poll=True,
                               count=1)
            wasyncore.dispatcher.close(self)   # stop accepting; the wake-up pipe stays
            self._drain(time.monotonic() + drain_seconds)
        finally:
            self.task_dispatcher.shutdown(timeout=1)
            wasyncore.close_all(self.socket_map)

    def _drain(self, deadline):
        """Let requests in flight finish; close each connection once it has none."""
        while time.monotonic() < deadline:
            channels = list(self.active_channels.values())
            for channel in channels:
                if not channel.busy():
                    channel.handle_close()
            if not any(channel.busy() for channel in channels):
                return
            wasyncore.loop(timeout=POLL_SECONDS, map=self.socket_map, use_poll=True,
                           count=1)
