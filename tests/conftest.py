import ssl

import pytest

import fake_engine
from auth_server import AuthServer
from rest_loader import import_rest_with

try:
    # stores to run on, and the session's private PostgreSQL server
    from qen_engine.testing import postgres_server, postgres_url, store_url  # noqa: F401
except ImportError:           # the unit suite needs no stand-in engine
    pass


@pytest.fixture(scope="session")
def fake():
    """The recording fake engine module (one per session)."""
    return fake_engine.build()


@pytest.fixture(scope="session")
def rest(fake):
    """qen_api.rest bound to the recording fake engine."""
    return import_rest_with(fake)


@pytest.fixture
def log(fake):
    """The fake engine's call log, empty at the start of each test."""
    fake.LOG.clear()
    fake.Batch.commit_result = (True, "committed")
    yield fake.LOG
    fake.LOG.clear()


@pytest.fixture
def api(rest, log):
    return rest.RestApi


Acl = fake_engine.Acl


# ---- the authorization service, for the Permgate tests ----------------------


@pytest.fixture
def loopback_only(monkeypatch):
    """requests reads proxy and CA settings from the environment: keep the
    lookups direct and the trust store the default one."""
    for name in ("HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY", "REQUESTS_CA_BUNDLE",
                 "CURL_CA_BUNDLE"):
        monkeypatch.delenv(name, raising=False)
        monkeypatch.delenv(name.lower(), raising=False)
    monkeypatch.setenv("NO_PROXY", "127.0.0.1,localhost")


@pytest.fixture(scope="module")
def service():
    """A scripted authorization service on 127.0.0.1, one per test module."""
    with AuthServer() as server:
        yield server


@pytest.fixture
def server(service):
    """The module's service, its script and records reset."""
    service.reset()
    return service


@pytest.fixture(scope="module")
def tls_service():
    """The service over TLS, with a certificate for 127.0.0.1 from its own CA:
    (service, trustme CA)."""
    trustme = pytest.importorskip("trustme")
    ca = trustme.CA()
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ca.issue_cert("127.0.0.1").configure_cert(context)
    with AuthServer(context) as server:
        yield server, ca
