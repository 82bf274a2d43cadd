import pytest

from qen_engine.samples import make_sample_engine
from qen_engine.testing import postgres_server, postgres_url, store_url  # noqa: F401


@pytest.fixture
def engine(store_url):
    """The sample documents in a new store of each kind."""
    engine = make_sample_engine("test", store=store_url)
    yield engine
    engine.close()


@pytest.fixture
def Order(engine):
    return engine.classes["order"]


@pytest.fixture
def Customer(engine):
    return engine.classes["customer"]
