"""A bounded load on the demo over loopback: several client threads, each on its own
kept-alive connection, a fixed mix of calls for a fixed number of rounds."""

import pytest

pytest.importorskip("qen_service")

from service_client import Client  # noqa: E402
from qen_service.load import MIX, run_load  # noqa: E402
from qen_service.servers import DemoServers  # noqa: E402

CLIENTS, ROUNDS = 6, 15


@pytest.mark.parametrize("cache_seconds", [0, 60], ids=["lookup-each-call", "acl-cache"])
def test_every_answer_under_load_has_its_expected_status(cache_seconds):
    servers = DemoServers(acl_cache_seconds=cache_seconds)
    try:
        outcome = run_load(servers.base_url, clients=CLIENTS, rounds=ROUNDS)
        after = Client(servers.base_url).ok("GET", "/order/_id/1001")
    finally:
        servers.stop()
    assert outcome.wrong == []
    assert outcome.calls == CLIENTS * ROUNDS * len(MIX)
    assert outcome.connections == CLIENTS          # every client kept its one connection
    assert servers.auth.connections <= CLIENTS + 2  # pooled lookups, not one per call
    # the mix's updates and actions leave the data as the first round set it
    assert after["status"] == "new"
    assert [(line["code"], line["approved"]) for line in after["lines"]] == [
        ("L1", True), ("L2", False)]
