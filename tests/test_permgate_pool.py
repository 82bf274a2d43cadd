"""Permgate's pooled transport: kept-alive connections, the time limit, and
answers, requests and errors the same as a plain `requests.post` gives.

The differential tests run each case twice against the same local services:
through Permgate as it is, and through Permgate with its transport call
replaced by `requests.post(url, json=body)`, which is how every lookup was
made before connections were pooled. Results, raised errors and the requests
the services received must agree.
"""

import copy
import gzip
import inspect
import json
import pickle
import re
import socket
import threading
import time

import pytest
import requests

from auth_server import AuthServer, Reply, json_reply
from qen_api import _transport
from qen_api.permgate import Permgate

LOOKUP = "/api/role/_/get_api_acl"
ANSWER = {"id": "a1", "acl": ["order.read"]}


pytestmark = pytest.mark.usefixtures("loopback_only")


@pytest.fixture(scope="module")
def other_service():
    with AuthServer() as server:
        yield server


# ---- running a case both ways -------------------------------------------------


def the_old_way(transport, url, json):
    """The lookup as it was made before: a fresh requests.post, with the limit."""
    return requests.post(url, json=json, timeout=transport._timeout)


def outcome(call):
    """What a caller sees: the answer pair, or the error's class and text
    (object addresses blanked: they name per-run objects)."""
    try:
        return ("answer", call())
    except requests.RequestException as error:
        return ("raised", type(error), re.sub(r" at 0x[0-9a-f]+", "", str(error)))


def wire(*servers):
    """The requests the services received, as sent: headers in order."""
    return [(r.method, r.path, list(r.headers.items()), r.body)
            for s in servers for r in s.requests]


def both_ways(lookup, *servers):
    """(new outcome, old outcome), each with the requests it made."""
    results = []
    for old in (False, True):
        for s in servers:
            s.reset_requests()
        with pytest.MonkeyPatch.context() as patch:
            if old:
                patch.setattr(_transport.Transport, "post", the_old_way)
            results.append((outcome(lookup), wire(*servers)))
    return results


# ---- the differential table -----------------------------------------------------


def utf16(text, bom=True):
    return text.encode("utf-16" if bom else "utf-16-le")


def echo(request):
    """A redirect target: tells how it was asked."""
    body = request.body.decode() if request.body else None
    return json_reply(200, {"id": "a1", "method": request.method, "body": body,
                            "cookie": request.headers.get("Cookie")})


def redirect(status, location, *more):
    def script(request):
        if request.path != LOOKUP:
            return echo(request)
        return Reply(status, b"", None, (("Location", location), *more))
    return script


SERVICE_BEHAVIOURS = [
    pytest.param(json_reply(200, ANSWER), id="200-answer"),
    pytest.param(json_reply(200, {"id": "b2"}), id="200-other-id"),
    pytest.param(json_reply(201, {"id": "zz"}), id="201"),
    pytest.param(json_reply(404, {"message": "unknown key"}), id="404-with-message"),
    pytest.param(json_reply(500, {"error": "x"}), id="500-without-message"),
    pytest.param(Reply(200, b"not json", "text/plain"), id="200-not-json"),
    pytest.param(Reply(502, b"<html>Bad Gateway</html>", "text/html"), id="502-html"),
    pytest.param(Reply(200, b""), id="200-empty-json"),
    pytest.param(Reply(204, b"", None), id="204-empty-no-type"),
    pytest.param(Reply(200, b"oops \xff\xfe", "text/plain"), id="200-invalid-utf8"),
    pytest.param(Reply(500, b'{"error": "\xff"}'), id="500-invalid-utf8-json"),
    pytest.param(Reply(200, b'{"id": "a\xff1"}', "application/octet-stream"),
                 id="200-invalid-utf8-untyped"),
    pytest.param(Reply(200, '{"id": "a1", "who": "café"}'.encode("latin-1"), "text/plain"),
                 id="200-latin1-text"),
    pytest.param(Reply(200, utf16('{"id": "a1"}'), "application/json; charset=utf-16"),
                 id="200-utf16-declared"),
    pytest.param(Reply(200, utf16('{"id": "a1"}', bom=False), "application/octet-stream"),
                 id="200-utf16-guessed"),
    pytest.param(Reply(200, b'\xef\xbb\xbf{"id": "a1"}'), id="200-utf8-bom"),
    pytest.param(Reply(200, gzip.compress(b'{"id": "a1"}'),
                       headers=(("Content-Encoding", "gzip"),)), id="200-gzip"),
    pytest.param(Reply(200, json.dumps(ANSWER).encode(), close="announced"),
                 id="closes-after-answering"),
    pytest.param(redirect(301, "/moved/acl"), id="301-to-get"),
    pytest.param(redirect(302, "/moved/acl"), id="302-to-get"),
    pytest.param(redirect(303, "/moved/acl", ("Set-Cookie", "s=1; Path=/")), id="303-cookie"),
    pytest.param(redirect(307, "/moved/acl"), id="307-keeps-post"),
    pytest.param(redirect(308, "moved/acl"), id="308-relative"),
    pytest.param(redirect(302, "/moved/acl#frag"), id="302-fragment"),
    pytest.param(lambda r: Reply(302, b"", None, (("Location", r.path),)), id="redirect-loop"),
    pytest.param(Reply(302, b'{"message": "no location"}'), id="302-without-location"),
]


@pytest.mark.parametrize("script", SERVICE_BEHAVIOURS)
@pytest.mark.parametrize("api_id", ["a1", ""])
def test_answers_as_requests_post(server, script, api_id):
    server.script = script
    new, old = both_ways(lambda: Permgate(server.api_root).get_api_acl("key-1", api_id), server)
    assert new == old


@pytest.mark.parametrize("status", [302, 307])
def test_redirect_to_another_service(server, other_service, status):
    other_service.script = echo
    server.script = redirect(status, other_service.api_root + "acl")
    new, old = both_ways(lambda: Permgate(server.api_root).get_api_acl("k", "a1"),
                         server, other_service)
    assert new == old
    ((_, (body, _)), requests_made) = new
    assert body["method"] == ("POST" if status == 307 else "GET")
    assert [path for _, path, _, _ in requests_made] == [LOOKUP, "/api/acl"]


def test_request_on_the_wire_is_the_one_requests_sends(server):
    server.reply(200, ANSWER)
    (_, new_wire), (_, old_wire) = both_ways(
        lambda: Permgate(server.api_root, "billing").get_api_acl("clé \u2603", "a1"), server)
    assert new_wire == old_wire
    [(method, path, headers, body)] = new_wire
    assert (method, path) == ("POST", LOOKUP)
    assert dict(headers)["Content-Type"] == "application/json"
    assert json.loads(body) == {"api_key": "clé \u2603", "app_name": "billing"}


def test_credentials_in_the_root_are_sent_as_requests_sends_them(server):
    server.reply(200, ANSWER)
    root = server.api_root.replace("http://", "http://user:p%40ss@")
    new, old = both_ways(lambda: Permgate(root).get_api_acl("k"), server)
    assert new == old
    assert dict(new[1][0][2])["Authorization"].startswith("Basic ")


# ---- failed exchanges, both ways ------------------------------------------------


def refused_root():
    with socket.socket() as closed:
        closed.bind(("127.0.0.1", 0))   # bound, never listening: refused
        return f"http://127.0.0.1:{closed.getsockname()[1]}/api/"


@pytest.mark.parametrize("root, error", [
    pytest.param(refused_root(), requests.exceptions.ConnectionError, id="refused"),
    pytest.param("http://nowhere.invalid/api/", requests.exceptions.ConnectionError,
                 id="unresolvable"),
    pytest.param("auth.example.com/api/", requests.exceptions.MissingSchema, id="no-scheme"),
    pytest.param("ftp://127.0.0.1/api/", requests.exceptions.InvalidSchema, id="other-scheme"),
    pytest.param("http:///api/", requests.exceptions.InvalidURL, id="no-host"),
])
def test_failures_raise_as_requests_post(root, error):
    new, old = both_ways(lambda: Permgate(root).get_api_acl("k"))
    assert new == old
    assert new[0][1] is error


@pytest.mark.parametrize("key", [float("nan"), object()])
def test_unencodable_key_raises_as_requests_post(server, key):
    errors = []
    for old in (False, True):
        with pytest.MonkeyPatch.context() as patch:
            if old:
                patch.setattr(_transport.Transport, "post", the_old_way)
            with pytest.raises(Exception) as info:
                Permgate(server.api_root).get_api_acl(key)
            errors.append((type(info.value), str(info.value)))
    assert errors[0] == errors[1]
    assert server.requests == []


# ---- connection reuse -------------------------------------------------------------


def test_sequential_lookups_share_one_connection(server):
    server.reply(200, ANSWER)
    gate = Permgate(server.api_root)
    assert all(gate.get_api_acl("k", "a1") == (ANSWER, 200) for _ in range(200))
    assert (server.connections, len(server.requests)) == (1, 200)


@pytest.mark.parametrize("close", ["announced", "silent"])
def test_connection_closed_by_the_service_is_replaced_not_retried(server, close):
    server.script = Reply(200, json.dumps(ANSWER).encode(), close=close)
    gate = Permgate(server.api_root)
    for _ in range(5):
        assert gate.get_api_acl("k", "a1") == (ANSWER, 200)
        time.sleep(0.05)   # the service's hang-up reaches the idle connection
    assert (server.connections, len(server.requests)) == (5, 5)


@pytest.mark.parametrize("duplicate", [copy.copy, copy.deepcopy,
                                       lambda gate: pickle.loads(pickle.dumps(gate))])
def test_copies_of_an_instance_still_look_up(server, duplicate):
    server.reply(200, ANSWER)
    gate = Permgate(server.api_root, "billing", timeout=(2, 3))
    gate.get_api_acl("k")
    twin = duplicate(gate)
    assert {k: v for k, v in vars(twin).items() if k != "_transport"} == {
        k: v for k, v in vars(gate).items() if k != "_transport"}
    assert twin.get_api_acl("k", "a1") == (ANSWER, 200)
    assert gate.get_api_acl("k", "a1") == (ANSWER, 200)


def test_lookup_without_its_pool_fails_cleanly(server):
    gate = Permgate(server.api_root)
    del gate._transport
    with pytest.raises(AttributeError):
        gate.get_api_acl("k")
    assert server.requests == []


def test_failure_is_not_retried(server):
    server.reply(503, {"error": "busy"})
    gate = Permgate(server.api_root)
    assert gate.get_api_acl("k")[1] == 503
    assert len(server.requests) == 1


# ---- the time limit -----------------------------------------------------------------


@pytest.fixture
def silent_service():
    """Accepts connections (the kernel does) and never answers."""
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(8)
        yield f"http://127.0.0.1:{listener.getsockname()[1]}/api/"


@pytest.fixture
def full_backlog():
    """A port whose backlog is full: a new connection is never completed."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(0)
    port = listener.getsockname()[1]
    queued = []
    for _ in range(3):
        s = socket.socket()
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", port))
        queued.append(s)
    time.sleep(0.1)
    yield f"http://127.0.0.1:{port}/api/"
    for s in queued + [listener]:
        s.close()


@pytest.mark.parametrize("timeout", [1, 1.0, (5, 1)])
def test_service_that_never_answers_times_out(silent_service, timeout):
    gate = Permgate(silent_service, timeout=timeout)
    assert gate.timeout == timeout
    started = time.monotonic()
    try:
        gate.get_api_acl("k")
    except requests.RequestException as error:   # what callers already catch
        caught = error
    elapsed = time.monotonic() - started
    assert type(caught) is requests.exceptions.ReadTimeout
    assert 0.9 < elapsed < 2.5


def test_connection_that_never_completes_times_out(full_backlog):
    new, old = both_ways(lambda: Permgate(full_backlog, timeout=(0.5, 5)).get_api_acl("k"))
    assert new[0][:2] == ("raised", requests.exceptions.ConnectTimeout)
    # requests' text names the pool and the request, as requests.post's does
    assert new == old


def test_timeout_limits_a_redirected_lookup(server, silent_service):
    server.script = redirect(307, silent_service + "acl")
    started = time.monotonic()
    with pytest.raises(requests.exceptions.ReadTimeout):
        Permgate(server.api_root, timeout=1).get_api_acl("k")
    assert time.monotonic() - started < 2.5


@pytest.mark.parametrize("timeout", [-1, 0, "5", True, (1, 2, 3), [1, 2], (1, -2)])
def test_invalid_timeout_is_refused_as_requests_refuses_it(timeout):
    with pytest.raises(ValueError) as by_requests:
        requests.post(refused_root(), json={}, timeout=timeout)
    with pytest.raises(ValueError) as by_permgate:   # at once, not at the first lookup
        Permgate(refused_root(), timeout=timeout)
    assert str(by_permgate.value) == str(by_requests.value)


def python_init(self, api_root="https://auth.example.com/api/", app_name="qen-auth", *,
                timeout=None):
    """The constructor's parameter list, in Python: it must bind the same way."""


python_init.__qualname__ = "Permgate.__init__"


@pytest.mark.parametrize("args, kwargs", [
    (("http://h/api/", "app", 5), {}),
    (("http://h/api/", "app", 5), {"timeout": 1}),
    (("http://h/api/", "app", 5, 6), {}),
    ((), {"timeout": 1, "tiemout": 2}),
    ((), {"app_name": "a", "api_root": "r", "timeout": (1, 2)}),
])
def test_timeout_is_keyword_only(args, kwargs):
    try:
        python_init(None, *args, **kwargs)
        expected = None
    except TypeError as error:
        expected = str(error)
    try:
        Permgate(*args, **kwargs)
        got = None
    except TypeError as error:
        got = str(error)
    assert got == expected
    assert str(inspect.signature(Permgate)).endswith(
        "*, timeout: float | tuple[float, float] | None = None)")


# ---- TLS and proxies: settings read once, when the instance is made --------------


@pytest.fixture
def bundle(tls_service, tmp_path):
    path = tmp_path / "ca.pem"
    tls_service[1].cert_pem.write_to_path(str(path))
    return str(path)


@pytest.mark.parametrize("variable", ["REQUESTS_CA_BUNDLE", "CURL_CA_BUNDLE"])
def test_tls_pool_trusts_the_bundle_from_the_environment(tls_service, bundle, monkeypatch,
                                                         variable):
    server, _ = tls_service
    server.reset()
    server.reply(200, ANSWER)
    monkeypatch.setenv(variable, bundle)
    gate = Permgate(server.api_root)
    assert all(gate.get_api_acl("k", "a1") == (ANSWER, 200) for _ in range(20))
    assert server.connections == 1


def test_untrusted_certificate_raises_ssl_error_as_requests_post(tls_service):
    server, _ = tls_service
    new, old = both_ways(lambda: Permgate(server.api_root).get_api_acl("k"))
    assert new[0][1] is requests.exceptions.SSLError
    assert new == old


def test_ca_bundle_is_read_when_the_instance_is_made(tls_service, bundle, monkeypatch):
    server, _ = tls_service
    server.reply(200, ANSWER)
    before = Permgate(server.api_root)
    monkeypatch.setenv("REQUESTS_CA_BUNDLE", bundle)
    after = Permgate(server.api_root)
    monkeypatch.delenv("REQUESTS_CA_BUNDLE")
    with pytest.raises(requests.exceptions.SSLError):
        before.get_api_acl("k")
    assert after.get_api_acl("k", "a1") == (ANSWER, 200)


@pytest.fixture
def proxy(other_service):
    """A forward proxy stand-in: records the absolute URL it is asked for."""
    other_service.reset()
    other_service.reply(200, ANSWER)
    return other_service


@pytest.mark.parametrize("no_proxy, proxied", [
    ("127.0.0.1,localhost", True),
    ("127.0.0.1,auth.test", False),
    ("127.0.0.1,.test", False),
])
def test_proxy_from_the_environment_applies_as_for_requests_post(proxy, monkeypatch, no_proxy,
                                                                 proxied):
    monkeypatch.setenv("HTTP_PROXY", proxy.api_root.replace("/api/", ""))
    monkeypatch.setenv("NO_PROXY", no_proxy)
    new, old = both_ways(lambda: Permgate("http://auth.test:81/api/", timeout=5).get_api_acl("k"),
                         proxy)
    assert new == old
    if proxied:
        assert new[0] == ("answer", (ANSWER, 200))
        assert new[1][0][1] == "http://auth.test:81" + LOOKUP
    else:
        assert new[0][1] is requests.exceptions.ConnectionError and new[1] == []


def test_proxy_is_read_when_the_instance_is_made(proxy, server, monkeypatch):
    server.reply(200, {"id": "direct"})
    monkeypatch.setenv("NO_PROXY", "localhost")
    monkeypatch.setenv("HTTP_PROXY", proxy.api_root.replace("/api/", ""))
    through_proxy = Permgate(server.api_root)
    monkeypatch.setenv("NO_PROXY", "127.0.0.1")
    direct = Permgate(server.api_root)
    monkeypatch.setenv("NO_PROXY", "localhost")   # later changes are not seen
    assert direct.get_api_acl("k") == ({"id": "direct"}, 200)
    monkeypatch.setenv("NO_PROXY", "127.0.0.1")
    assert through_proxy.get_api_acl("k") == (ANSWER, 200)
    assert [r.path for r in proxy.requests] == [server.api_root[:-5] + LOOKUP]


# ---- the interpreter lock -------------------------------------------------------------


def test_other_threads_run_while_a_lookup_waits(server):
    server.script = lambda r: (time.sleep(0.5), json_reply(200, ANSWER))[1]
    gate = Permgate(server.api_root, timeout=10)
    gate.get_api_acl("warm-up")   # the connection exists: only the answer is waited for
    counts, stop = [0], threading.Event()

    def count():
        while not stop.is_set():
            counts[0] += 1

    counter = threading.Thread(target=count)
    counter.start()
    try:
        time.sleep(0.05)
        before = counts[0]
        assert gate.get_api_acl("k", "a1") == (ANSWER, 200)
        during = counts[0] - before
    finally:
        stop.set()
        counter.join()
    # Holding the lock for the 0.5 s wait would leave the counter still.
    assert during > 1000
