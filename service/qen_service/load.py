"""A bounded load on a running demo: client threads, each on its own kept-alive
connection, send a fixed mix of calls for a fixed number of rounds and check
every answer's status. Used by the load test and the benchmarks.

The mix leaves the sample data as it found it after the first round (its
updates and actions set values they already hold), so every status is the
same in every round, whatever the order in which the threads' calls land.
"""

import http.client
import json
import threading
from dataclasses import dataclass
from urllib.parse import quote, urlsplit

CALL_SECONDS = 10                         # a stuck call fails the run instead of hanging it


@dataclass(frozen=True)
class Call:
    verb: str
    path: str                             # below the API root, query included
    key: str | None                       # X-API-Key; None sends none
    body: bytes | None
    status: int                           # the expected answer


def _json(value):
    return json.dumps(value).encode()


MIX = (
    Call("GET", "/order/_id/1001", "reader-key", None, 200),                 # read
    Call("GET", "/order?q=" + quote('{"status":"new"}'), "reader-key", None, 200),  # search
    Call("PATCH", "/order/_id/1002", "clerk-key", _json({"total": 12.0}), 200),     # update
    Call("POST", "/order/_id/1001/_/lines/L1/approve", "admin-key", None, 200),     # action
    Call("POST", "/order/_/export", "empty-key", _json({"status": "new"}), 200),    # public
    Call("GET", "/order/_id/9999", "admin-key", None, 404),
    Call("PATCH", "/order/_id/1001", "reader-key", _json({"status": "x"}), 403),
    Call("GET", "/order", None, None, 401),                                  # refused keys
    Call("GET", "/order", "no-such-key", None, 401),
    Call("GET", "/order", "revoked-key", None, 403),
    Call("GET", "/order", "empty-key", None, 403),
    Call("PATCH", "/order/_id/1001", "admin-key", b"status=shipped", 400),   # bad bodies
    Call("GET", "/order?limit=ten", "admin-key", None, 400),
)


@dataclass
class Outcome:
    calls: int = 0
    wrong: list = None                    # (call, status got or error text)
    connections: int = 0                  # TCP connections the clients opened

    def __post_init__(self):
        self.wrong = [] if self.wrong is None else self.wrong


def run_load(base_url, clients=4, rounds=10, mix=MIX):
    """Run `clients` threads, each sending `mix` `rounds` times; the Outcome of all."""
    outcome, lock = Outcome(), threading.Lock()
    threads = [threading.Thread(target=_client, args=(base_url, rounds, mix, outcome, lock),
                                name=f"qen-load-{n}") for n in range(clients)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return outcome


def _client(base_url, rounds, mix, outcome, lock):
    url = urlsplit(base_url)
    connection = http.client.HTTPConnection(url.hostname, url.port, timeout=CALL_SECONDS)
    opened, wrong, calls = 0, [], 0
    try:
        for _ in range(rounds):
            for call in mix:
                calls += 1
                opened += connection.sock is None     # closed by the server: reconnects
                status = _send(connection, url.path, call)
                if status != call.status:
                    wrong.append((call, status))
    except (OSError, http.client.HTTPException) as error:
        wrong.append((None, repr(error)))
    finally:
        connection.close()
    with lock:
        outcome.calls += calls
        outcome.connections += opened
        outcome.wrong.extend(wrong)


def _send(connection, root, call):
    headers = {} if call.key is None else {"X-API-Key": call.key}
    if call.body is not None:
        headers["Content-Type"] = "application/json"
    connection.request(call.verb, root + call.path, body=call.body, headers=headers)
    answer = connection.getresponse()
    answer.read()                         # the whole body, so the connection can go on
    return answer.status
