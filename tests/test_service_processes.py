"""The service as deployed: `python -m qen_service` processes over real HTTP on
127.0.0.1, on SQLite and on PostgreSQL. Restarts, several workers on one store,
concurrent writers in bounded rounds, signals, a stopped database, slow clients."""

import json
import os
import signal
import socket
import subprocess
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

pytest.importorskip("qen_service")

from auth_server import AuthServer, json_reply  # noqa: E402
from service_client import Client  # noqa: E402
from service_process import ServiceProcess  # noqa: E402

SAMPLE_ORDERS = ["1001", "1002", "1003", "1004"]


@pytest.fixture(params=["sqlite", "postgresql"])
def store(request, tmp_path):
    """A store URL, its data as the test left it: an SQLite file in the test's folder,
    or the session's PostgreSQL database (started over with --reset)."""
    if request.param == "sqlite":
        return f"sqlite:///{tmp_path / 'data' / 'qen.sqlite3'}"
    return request.getfixturevalue("postgres_url")


def start(store, *options, **kw):
    return ServiceProcess("--store", store, *options, **kw)


def numbers(docs):
    return sorted(doc["number"] for doc in docs)


# ----- restarts and workers

def test_a_write_survives_a_restart_and_the_stop_exits_0(store):
    with start(store, "--reset") as first:
        api = Client(first.base_url)
        api.ok("POST", "/order", body=[{"number": "persist-1", "status": "kept"}])
        api.ok("PATCH", "/order/number/1004", body={"status": "shipped"})
        assert first.stop() == 0
    with start(store) as second:         # not empty: the sample data is not added again
        api = Client(second.base_url)
        assert api.ok("GET", "/order/number/persist-1")["status"] == "kept"
        assert api.ok("GET", "/order/number/1004")["status"] == "shipped"
        assert numbers(api.ok("GET", "/order")) == SAMPLE_ORDERS + ["persist-1"]
        assert second.stop() == 0
    with start(store, "--reset") as third:  # starts over with the sample data
        api = Client(third.base_url)
        assert numbers(api.ok("GET", "/order")) == SAMPLE_ORDERS
        assert api.ok("GET", "/order/number/1004")["status"] == "new"


@pytest.fixture(scope="module", params=["sqlite", "postgresql"])
def two_workers(request, tmp_path_factory):
    """One service with two workers per store for the tests below, on a store of its
    own; each test writes documents of its own."""
    if request.param == "sqlite":
        store = f"sqlite:///{tmp_path_factory.mktemp('workers') / 'qen.sqlite3'}"
    else:
        store = request.getfixturevalue("postgres_server").new_database()
    with start(store, "--workers", "2", "--acl-cache-seconds", "60") as service:
        yield service


def fresh(base_url, verb, path, body=None):
    """One call on a connection of its own, so that the calls spread over the workers."""
    return Client(base_url)(verb, path, body=body)


def test_two_workers_see_each_others_writes_at_once(two_workers):
    url = two_workers.base_url
    for n in range(10):
        created = fresh(url, "POST", "/order", [{"number": f"w-{n}", "total": n}])
        assert created.status_code == 200, created.text
        path = f"/order/_id/{created.json()[0]['_id']}"
        assert [fresh(url, "GET", path).status_code for _ in range(4)] == [200] * 4
        assert fresh(url, "PATCH", path, {"status": f"s{n}"}).status_code == 200
        assert {fresh(url, "GET", path).json()["status"] for _ in range(4)} == {f"s{n}"}


def test_concurrent_patches_of_different_fields_all_kept(two_workers):
    fields = {"status": str, "customer": str, "total": float, "internal_note": str}
    with ThreadPoolExecutor(len(fields)) as pool:
        for n in range(8):
            values = {field: kind(n) if kind is float else f"{field}-{n}"
                      for field, kind in fields.items()}
            answers = pool.map(lambda item: fresh(two_workers.base_url, "PATCH",
                                                  "/order/number/1001", dict([item])),
                               values.items())
            assert [a.status_code for a in answers] == [200] * len(fields)
            stored = Client(two_workers.base_url).ok("GET", "/order/number/1001",
                                                     show_hidden="1")
            assert {field: stored[field] for field in fields} == values


def test_concurrent_creates_neither_lose_nor_duplicate(two_workers):
    def create(n):
        answer = fresh(two_workers.base_url, "POST", "/order", [{"number": f"c-{n}"}])
        assert answer.status_code == 200, answer.text
        return answer.json()[0]["_id"]

    with ThreadPoolExecutor(8) as pool:
        ids = list(pool.map(create, range(48)))
    assert len(set(ids)) == len(ids)
    docs = [doc for doc in Client(two_workers.base_url).ok("GET", "/order", limit="1000")
            if doc["number"].startswith("c-")]
    assert numbers(docs) == sorted(f"c-{n}" for n in range(48))
    assert sorted(doc["_id"] for doc in docs) == sorted(ids)


def test_two_batches_inserting_one_id_one_commits_nothing_partial(two_workers):
    api = Client(two_workers.base_url)
    barrier = threading.Barrier(2)

    def batch(side, n):
        lines = [{"name": "order", "id": f"own-{side}-{n}", "op": "I",
                  "content": {"number": f"own-{side}-{n}"}},
                 {"name": "order", "id": f"same-{n}", "op": "I",
                  "content": {"number": f"same-{n}", "customer": side}}]
        barrier.wait()
        return fresh(two_workers.base_url, "POST", "/", lines).status_code

    with ThreadPoolExecutor(2) as pool:
        for n in range(8):
            statuses = list(pool.map(batch, ["a", "b"], [n, n]))
            assert sorted(statuses)[0] == 200 and sorted(statuses)[1] >= 400, statuses
            winner = "ab"[statuses.index(200)]
            assert api.ok("GET", f"/order/_id/same-{n}")["customer"] == winner
            assert api.ok("GET", f"/order/_id/own-{winner}-{n}")
            loser = "ab"[1 - statuses.index(200)]
            assert api("GET", f"/order/_id/own-{loser}-{n}").status_code == 404


def workers_of(service):
    """{pid: CPUs each of its threads may run on} of the service's worker processes."""
    found = {}
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                ppid = int((entry / "stat").read_text().rsplit(")", 1)[1].split()[1])
                if ppid == service.process.pid:
                    found[int(entry.name)] = {frozenset(os.sched_getaffinity(int(task.name)))
                                              for task in (entry / "task").iterdir()}
            except (OSError, IndexError):
                pass                      # a process or thread that just ended
    return found


@pytest.mark.skipif(not hasattr(os, "sched_setaffinity"), reason="needs sched_setaffinity")
def test_pinned_workers_take_the_cpus_in_turn_and_a_replacement_keeps_its_cpu(tmp_path):
    cpus = sorted(os.sched_getaffinity(0))
    with start(f"sqlite:///{tmp_path / 'qen.sqlite3'}", "--workers", "3",
               "--pin-workers") as service:
        pinned = workers_of(service)
        # every thread of a worker on the one CPU of its slot; slots 0, 1, 2 in turn
        assert all(len(threads) == 1 for threads in pinned.values()), pinned
        assert sorted(cpu for threads in pinned.values() for (cpu,) in threads) == \
            sorted(cpus[slot % len(cpus)] for slot in range(3))
        time.sleep(3.5)                   # past the start, when a dead worker is replaced
        victim, cpu_sets = next(iter(pinned.items()))
        os.kill(victim, signal.SIGKILL)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:   # until the replacement runs its threads
            now = workers_of(service)
            if [now[pid] for pid in set(now) - set(pinned)] == [cpu_sets]:
                break
            time.sleep(0.2)
        assert victim not in now and len(now) == 3
        (replacement,) = set(now) - set(pinned)
        assert now[replacement] == cpu_sets
        assert service.stop() == 0


# ----- signals

@pytest.mark.parametrize("signum, ignore_sigint", [
    (signal.SIGTERM, False),
    (signal.SIGINT, True),               # started with a shell's `&`: SIGINT was ignored
], ids=["SIGTERM", "SIGINT-after-&"])
def test_stop_lets_the_request_in_flight_finish_and_exits_0(tmp_path, signum, ignore_sigint):
    """The ACL lookup takes a second: the signal lands while the request waits on it."""
    with AuthServer() as auth:
        def slow(recorded):
            time.sleep(1.0)
            return json_reply(200, {"acl": ["*"]})

        auth.script = slow
        service = ServiceProcess("--store", f"sqlite:///{tmp_path / 'qen.sqlite3'}",
                                 "--auth-url", auth.api_root, ignore_sigint=ignore_sigint)
        with service, ThreadPoolExecutor(1) as pool:
            answer = pool.submit(Client(service.base_url), "GET", "/order/_id/1001")
            while not auth.requests:
                time.sleep(0.02)
            assert service.stop(signum) == 0
            assert answer.result().status_code == 200
            assert answer.result().json()["number"] == "1001"


# ----- the server's own answers and limits

@pytest.fixture(scope="module")
def quick_limits(tmp_path_factory):
    folder = tmp_path_factory.mktemp("limits")
    with ServiceProcess("--store", f"sqlite:///{folder / 'qen.sqlite3'}", "--head-timeout", "1",
                        "--idle-timeout", "1") as service:
        yield service


def raw_exchange(service, data, timeout=5):
    """What the service sends back to `data` on a connection of its own, until it closes."""
    host, port = service.root.removeprefix("http://").split(":")
    with socket.create_connection((host, int(port)), timeout=timeout) as sock:
        sock.sendall(data)
        answer = b""
        while chunk := sock.recv(65536):
            answer += chunk
    return answer


@pytest.mark.parametrize("data, status", [
    (b"GET /healthz HTTP/1.1\r\nHost: x\r\nno colon here\r\n\r\n", 400),
    (b"GET /a b c HTTP/1.1\r\nHost: x\r\n\r\n", 400),
    # exactly the server's limit of 64 KiB, all of it read before the answer: unread
    # bytes at its close would reset the connection under the answer
    (b"GET /healthz HTTP/1.1\r\nHost: x\r\nX-Big: ".ljust(64 * 1024, b"a"), 431),
    (b"POST /api/v1/order HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", 501),
], ids=["bad-header", "bad-request-line", "head-too-large", "unknown-transfer-encoding"])
def test_the_servers_own_refusals_are_json(quick_limits, data, status):
    head, _, body = raw_exchange(quick_limits, data).partition(b"\r\n\r\n")
    assert head.split(b" ", 2)[1] == str(status).encode()
    assert b"\r\nContent-Type: application/json" in head
    assert set(json.loads(body)) == {"type", "message"}


def test_a_fresh_client_is_answered_while_110_heads_stay_unfinished(quick_limits):
    host, port = quick_limits.root.removeprefix("http://").split(":")
    held = []
    try:
        for _ in range(110):
            sock = socket.create_connection((host, int(port)), timeout=5)
            sock.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\n")    # never finished
            held.append(sock)
        started = time.monotonic()
        assert raw_exchange(quick_limits, b"GET /healthz HTTP/1.1\r\nHost: x\r\n"
                                          b"Connection: close\r\n\r\n").startswith(b"HTTP/1.1 200")
        assert time.monotonic() - started < 1
        # past the head time limit the unfinished requests are dropped
        held[0].settimeout(5)
        assert held[0].recv(1) == b""
    finally:
        for sock in held:
            sock.close()


def test_an_idle_kept_alive_connection_is_closed(quick_limits):
    host, port = quick_limits.root.removeprefix("http://").split(":")
    with socket.create_connection((host, int(port)), timeout=5) as sock:
        sock.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n")
        answer = b""
        while not answer.endswith(b'{"status": "ok"}'):
            answer += sock.recv(65536)
        started = time.monotonic()
        assert sock.recv(1) == b""        # closed by the service, not by the timeout here
        assert 0.5 < time.monotonic() - started < 4.5


def test_health_needs_no_key_and_reveals_nothing(quick_limits):
    answer = Client(quick_limits.root)("GET", "/healthz", key=None)
    assert (answer.status_code, answer.json()) == (200, {"status": "ok"})


# ----- the database goes away and comes back

def test_postgresql_stopped_answers_503_json_then_recovers(postgres_server, postgres_url):
    cluster = postgres_server
    # a request waits for a connection at most connect_timeout before it answers 503
    with start(postgres_url + "?connect_timeout=1", "--reset") as service:
        api = Client(service.base_url)
        cluster.stop()
        try:
            for path, key in [("/order/_id/1001", "admin-key"), ("/order", "admin-key")]:
                answer = api("GET", path, key=key)
                assert answer.status_code == 503
                assert answer.headers["Content-Type"] == "application/json"
                assert answer.json()["type"] == "ServiceUnavailable"
            health = Client(service.root)("GET", "/healthz", key=None)
            assert health.status_code == 503
            assert health.json()["type"] == "ServiceUnavailable"
        finally:
            cluster.start()
        deadline = time.monotonic() + 15
        while api("GET", "/order/_id/1001").status_code != 200:
            assert time.monotonic() < deadline, "no recovery"
            time.sleep(0.2)
        assert Client(service.root)("GET", "/healthz", key=None).status_code == 200
        assert service.stop() == 0


# ----- what it serves, and what it refuses to start with

def test_classes_named_by_the_deployer_are_served_without_sample_data(tmp_path):
    tests = str(Path(__file__).parent)
    with ServiceProcess("--store", f"sqlite:///{tmp_path / 'qen.sqlite3'}",
                        "--classes", "service_classes:customers_only",
                        env={"PYTHONPATH": tests}) as service:
        api = Client(service.base_url)
        assert api.ok("GET", "/customer") == []
        api.ok("POST", "/customer", body=[{"name": "Barbara Liskov"}])
        assert [c["name"] for c in api.ok("GET", "/customer")] == ["Barbara Liskov"]
        assert api("GET", "/order").status_code == 404


@pytest.mark.parametrize("options, said", [
    (["--classes", "no_such_module:CLASSES"], "No module named 'no_such_module'"),
    (["--classes", "qen_service.classes:SAMPLE_CLASSES"], "no dict of collection name"),
    (["--classes", "qen_service.classes"], "takes MODULE:NAME"),
    (["--store", "mongodb://x"], "Unknown store URL"),
    (["--store", "memory:", "--workers", "2"], "takes --workers 1"),
])
def test_what_it_cannot_use_is_said_before_it_starts(options, said):
    done = subprocess.run([sys.executable, "-m", "qen_service", "--port", "0", *options],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 2
    assert said in done.stderr


def test_a_port_another_service_listens_on_is_refused(quick_limits):
    """Workers share their port (SO_REUSEPORT): a second service must not join the first
    one's and take half of its connections."""
    port = quick_limits.root.rsplit(":", 1)[1]
    done = subprocess.run([sys.executable, "-m", "qen_service", "--port", port,
                           "--store", "memory:"], capture_output=True, text=True, timeout=60)
    assert done.returncode == 2
    assert "Address already in use" in done.stderr
