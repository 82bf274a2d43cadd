"""The demo's access path: the scripted authorization service, the lookup time
limit, the ACL cache and the refusals passed on to callers. Real HTTP on
loopback; a fake clock where time matters."""

import http.client
import json
import random
import socket
import threading

import pytest

pytest.importorskip("qen_service")

from auth_server import AuthServer, Reply  # noqa: E402
from service_client import Client, demo_over  # noqa: E402
from qen_service.__main__ import parse_options  # noqa: E402
from qen_service.access import AclSource  # noqa: E402
from qen_service.acl_cache import AclCache  # noqa: E402
from qen_service.auth_service import LOOKUP_PATH, AuthService  # noqa: E402
from qen_service.servers import DemoServers  # noqa: E402


class FakeClock:
    def __init__(self):
        self.now = 1000.0

    def __call__(self):
        return self.now


# ----- the scripted authorization service

@pytest.fixture
def auth():
    service = AuthService(record=3).start()
    yield service
    service.stop()


def post(connection, path, body):
    connection.request("POST", path, body=body, headers={"Content-Type": "application/json"})
    answer = connection.getresponse()
    return answer.status, json.loads(answer.read())


def test_auth_service_keeps_connections_alive_and_only_the_latest_lookups(auth):
    connection = http.client.HTTPConnection("127.0.0.1", auth.server.server_address[1],
                                            timeout=5)
    keys = ["admin-key", "no-such-key", "revoked-key"] * 4
    try:
        answers = [post(connection, LOOKUP_PATH,
                        json.dumps({"api_key": key, "app_name": "qen-auth"}))[0]
                   for key in keys]
        # a body sent to an unknown path is read whole: the next exchange still parses
        assert post(connection, "/elsewhere", b'{"api_key": "admin-key"}')[0] == 404
        assert post(connection, LOOKUP_PATH, b"not json")[0] == 400
    finally:
        connection.close()
    assert answers == [200, 401, 403] * 4
    assert auth.connections == 1
    assert [body["api_key"] for body in auth.lookups] == keys[-3:]


def test_auth_service_keeps_no_lookup_bodies_unless_asked():
    service = AuthService().start()
    connection = http.client.HTTPConnection(*service.server.server_address[:2], timeout=5)
    try:
        status, _ = post(connection, LOOKUP_PATH,
                         b'{"api_key": "admin-key", "app_name": "qen-auth"}')
    finally:
        connection.close()
        service.stop()
    assert status == 200 and len(service.lookups) == 0


def test_auth_service_stop_ends_kept_alive_connections(auth):
    connection = http.client.HTTPConnection("127.0.0.1", auth.server.server_address[1],
                                            timeout=5)
    body = b'{"api_key": "admin-key", "app_name": "qen-auth"}'
    assert post(connection, LOOKUP_PATH, body)[0] == 200
    auth.stop()
    with pytest.raises(ConnectionError):
        connection.request("POST", LOOKUP_PATH, body=body)
        connection.getresponse()
    connection.close()


def test_auth_service_keys_are_its_own_copy():
    keys = {"k": {"id": "a", "name": "A", "acl": ["*"]}}
    service = AuthService(keys)
    service.keys["k"]["revoked"] = True
    service.server.server_close()
    assert "revoked" not in keys["k"]


# ----- the lookup's time limit

@pytest.fixture
def silent_root():
    """An API root whose service accepts connections and never answers."""
    with socket.create_server(("127.0.0.1", 0)) as listener:
        yield f"http://127.0.0.1:{listener.getsockname()[1]}/api/"


@pytest.mark.parametrize("timeout, within", [
    (0.3, "no answer within 0.3 s"),
    ((2, 0.3), "no answer within 2 s to connect, 0.3 s to read"),
])
def test_lookup_time_out_answers_503(silent_root, timeout, within):
    with demo_over(AclSource(silent_root, timeout=timeout)) as api:
        answer = api("GET", "/order/_id/1001")
    assert answer.status_code == 503
    assert answer.json() == {"type": "ServiceUnavailable",
                             "message": f"Authorization service unreachable: {within}"}


def test_demo_passes_its_time_limit_to_the_lookup():
    servers = DemoServers(auth_timeout=2.5)
    try:
        assert servers.acls.gate.timeout == 2.5
    finally:
        servers.stop()


# ----- refusals: what the service and the client say, minus their traces

@pytest.mark.parametrize("reply, status, message", [
    (Reply(502, b"<html>proxy says no</html>", "text/html"), 502,
     "Expecting value: line 1 column 1 (char 0)"),
    (Reply(500, b'{"error": "db down"}'), 500, "API Endpoint returns code 500"),
    (Reply(401, b'{"message": "Unknown API key", "hint": "ask an admin"}'), 401,
     "Unknown API key"),
])
def test_service_refusal_is_passed_on_without_the_raw_answer(reply, status, message):
    with AuthServer() as service, demo_over(AclSource(service.api_root)) as api:
        service.script = reply
        answer = api("GET", "/order")
    assert answer.status_code == status
    body = answer.json()
    assert (body["type"], body["message"]) == ("AuthorizationError", message)
    assert "trace" not in body and reply.body.decode() not in answer.text
    assert body.get("hint") == (json.loads(reply.body).get("hint")
                                if reply.content_type == "application/json" else None)


@pytest.mark.parametrize("reply, message", [
    (Reply(200, b'{"id": "x", "acl": "order.read"}'),
     "Authorization service answer carries no list of grants"),
    (Reply(200, b"\x80\x81 not json", "text/plain"),
     "Authorization service answer carries no list of grants"),
])
def test_unusable_service_answer_is_a_bad_gateway(reply, message):
    with AuthServer() as service, demo_over(AclSource(service.api_root)) as api:
        service.script = reply
        answer = api("GET", "/order")
    assert (answer.status_code, answer.json()) == (502, {"type": "BadGateway",
                                                         "message": message})


# ----- the ACL cache

@pytest.fixture(params=[0, 30], ids=["no-cache", "cache-30s"])
def cached(request):
    servers = DemoServers(acl_cache_seconds=request.param, auth_record=100)
    clock = FakeClock()
    if servers.acls.cache is not None:
        servers.acls.cache.clock = clock
    yield servers, Client(servers.base_url), request.param, clock
    servers.stop()


def test_revoked_key_is_refused_at_once_or_once_the_cache_time_has_passed(cached):
    servers, api, seconds, clock = cached
    granted_at = clock.now
    api.ok("GET", "/order/_id/1001", key="reader-key")
    servers.auth.keys["reader-key"]["revoked"] = True
    if seconds:
        clock.now = granted_at + seconds - 1
        api.ok("GET", "/order/_id/1001", key="reader-key")
        assert len(servers.auth.lookups) == 1
        clock.now = granted_at + seconds
    answer = api("GET", "/order/_id/1001", key="reader-key")
    assert (answer.status_code, answer.json()["message"]) == (
        403, "API key of demo-reader is revoked")
    assert len(servers.auth.lookups) == 2


def test_cache_keeps_no_refusal(cached):
    servers, api, _, _ = cached
    assert api("GET", "/order", key="new-key").status_code == 401
    servers.auth.keys["new-key"] = {"id": "n", "name": "New", "acl": ["order.read"]}
    api.ok("GET", "/order", key="new-key")
    servers.auth.keys["new-key"]["acl"] = ["customer.read"]
    answers = [api("GET", "/order", key="new-key").status_code for _ in range(2)]
    # cached: the first grant holds; uncached: the new grant refuses the read at once
    assert answers == ([200, 200] if servers.acls.cache else [403, 403])
    assert len(servers.auth.lookups) == (2 if servers.acls.cache else 4)


def test_cache_does_not_keep_a_lookup_that_failed():
    servers = DemoServers(acl_cache_seconds=30)
    try:
        servers.auth.stop()
        assert Client(servers.base_url)("GET", "/order").status_code == 503
        assert len(servers.acls.cache) == 0
    finally:
        servers.stop()


def model_lru(operations, max_keys, seconds):
    """What the cache must answer, worked out with a plain dict (insertion order = LRU)."""
    entries, answers = {}, []
    for op, key, now in operations:
        if op == "put":
            entries.pop(key, None)
            entries[key] = now + seconds
            while len(entries) > max_keys:
                del entries[next(iter(entries))]
        elif key in entries and now < entries[key]:
            entries[key] = entries.pop(key)
            answers.append(key)
        else:
            entries.pop(key, None)
            answers.append(None)
    return answers, list(entries)


@pytest.mark.parametrize("seed", range(5))
def test_acl_cache_against_a_plain_dict_model(seed):
    rng, clock = random.Random(seed), FakeClock()
    cache = AclCache(seconds=5, max_keys=4, clock=clock)
    operations, answers = [], []
    for _ in range(400):
        clock.now += rng.choice([0, 0, 0.5, 2])
        op, key = rng.choice(["get", "put"]), f"key-{rng.randrange(7)}"
        operations.append((op, key, clock.now))
        if op == "put":
            cache.put(key, [key], clock.now)
        else:
            grants = cache.get(key)
            answers.append(None if grants is None else grants[0])
    expected, live = model_lru(operations, 4, 5)
    assert answers == expected
    assert len(cache) == len(live)


def test_acl_cache_stays_bounded_and_consistent_under_threads():
    cache, wrong = AclCache(seconds=60, max_keys=50), []

    def hammer(n):
        for i in range(2000):
            key = f"key-{(n * 7919 + i) % 300}"
            grants = cache.get(key)
            if grants not in (None, (key,)):
                wrong.append((key, grants))
            cache.put(key, [key], cache.now())

    threads = [threading.Thread(target=hammer, args=(n,)) for n in range(6)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert wrong == [] and len(cache) == 50


# ----- command line

@pytest.mark.parametrize("argv, expected", [
    ([], {"auth_timeout": 5.0, "acl_cache_seconds": 0, "debug_traces": False}),
    (["--auth-timeout", "0.5", "--acl-cache-seconds", "30", "--debug-traces"],
     {"auth_timeout": 0.5, "acl_cache_seconds": 30.0, "debug_traces": True}),
])
def test_command_line_settings(argv, expected):
    options = vars(parse_options(argv))
    assert {name: options[name] for name in expected} == expected


@pytest.mark.parametrize("argv", [
    ["--auth-timeout", "0"], ["--auth-timeout", "-1"], ["--auth-timeout", "nan"],
    ["--acl-cache-seconds", "inf"], ["--acl-cache-seconds", "soon"],
])
def test_command_line_refuses_bad_seconds(argv, capsys):
    with pytest.raises(SystemExit) as stopped:
        parse_options(argv)
    assert stopped.value.code == 2
    assert "error:" in capsys.readouterr().err
