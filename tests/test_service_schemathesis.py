"""The service against its own OpenAPI document, driven by a real client
(schemathesis): examples, boundary and negative cases (coverage), random cases
(fuzzing) and chains of calls along the document's links (stateful), each bounded
and seeded. Required of every answer: no 5xx, a documented status, a body valid
against the documented schema (so every error body is {"type", "message"}), the
documented Content-Type and headers; a request that breaks the schema is refused
(4xx); one without a key too; a verb a path does not take answers 405.

Runs wherever schemathesis is installed (the test extra), but for the sanitizer tier,
where it takes minutes of CI's time. In CI's main run it must be there: a missing
schemathesis fails instead of skipping.
"""

import os
import sys

import pytest

pytest.importorskip("qen_service")


def _main_ci_run():
    """CI's reference run: CPython 3.11, not the debug-interpreter tier (which installs
    only what its script names)."""
    return (bool(os.environ.get("CI")) and sys.version_info[:2] == (3, 11)
            and not hasattr(sys, "gettotalrefcount"))


if "libasan" in os.environ.get("LD_PRELOAD", ""):
    pytest.skip("the contract run is left to the tiers without a sanitizer",
                allow_module_level=True)

try:
    import schemathesis
except ImportError:
    if _main_ci_run():
        raise                             # the main run checks the contract, always
    pytest.skip("schemathesis is not installed", allow_module_level=True)

import requests  # noqa: E402
from hypothesis import HealthCheck, settings  # noqa: E402
from qen_engine.samples import make_sample_engine  # noqa: E402
from qen_service.routes import create_app  # noqa: E402
from qen_service.servers import DemoServers  # noqa: E402

EXAMPLES = 12                             # fuzzed cases per operation
STEPS = 20                                # calls per stateful scenario
SCENARIOS = 10
BOUNDED = settings(max_examples=EXAMPLES, deadline=None, derandomize=True,
                   suppress_health_check=list(HealthCheck))


def served_document():
    """The OpenAPI document exactly as the app serves it (read without a server)."""
    app = create_app(make_sample_engine("openapi").classes, acl_source=None)
    return app.test_client().get("/api/v1/openapi.json").get_json()


schema = schemathesis.openapi.from_dict(served_document(), config=schemathesis.Config.from_dict({
    "seed": 22,
    "request-timeout": 30,
    "headers": {"X-API-Key": "admin-key"},
    "generation": {"mode": "all", "max-examples": EXAMPLES},
    # Every check but one: documents are described generically (any fields), so a
    # schema-valid document may name fields its class lacks, which the engine refuses.
    "checks": {"enabled": True, "positive_data_acceptance": {"enabled": False}},
    "phases": {"coverage": {"generate-duplicate-query-parameters": True}},
}))


@pytest.fixture(scope="module", autouse=True)
def service():
    """The running service (sample data, demo keys) for the whole module; the schema's
    calls go to it."""
    running = DemoServers(auth_timeout=30)  # a slow lookup on a busy machine is no 503
    schema.config.update(base_url=root_of(running))
    yield running
    running.stop()


def root_of(service):
    return service.base_url.rsplit("/api/v1", 1)[0]


def test_the_checked_document_is_the_served_one(service):
    answer = requests.get(f"{service.base_url}/openapi.json", timeout=10)
    assert answer.status_code == 200 and answer.json() == served_document()


@schema.parametrize()
@BOUNDED
def test_every_operation_keeps_its_contract(case, service):
    case.call_and_validate(base_url=root_of(service))


def test_chains_of_calls_keep_the_contract():
    machine = schema.as_state_machine()
    machine.run(settings=settings(max_examples=SCENARIOS, stateful_step_count=STEPS,
                                  deadline=None, derandomize=True,
                                  suppress_health_check=list(HealthCheck)))
