"""The store behind an engine: URLs, lifetime, what it refuses, and what happens when
the database cannot be reached."""

import sqlite3
import time

import pytest

import qen_engine
from qen_engine import (Batch, BadRequestError, Engine, QenError, StoreUnavailableError)
from qen_engine.samples import make_sample_engine
from qen_engine.stores import sqlite as sqlite_store


def test_unavailable_is_not_a_refusal():
    assert qen_engine.StoreUnavailableError is StoreUnavailableError
    assert not issubclass(StoreUnavailableError, (QenError, ValueError, TypeError, RuntimeError))
    assert StoreUnavailableError.status_code == 503


@pytest.mark.parametrize("url", ["", "memory", "sqlite:///", "sqlite://x.db", "mysql://h/db"])
def test_unknown_store_urls(url):
    with pytest.raises(ValueError):
        Engine("bad", store=url)


def test_relative_sqlite_path_is_fixed_when_the_engine_is_made(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    engine = make_sample_engine("relative", store="sqlite:///store.db")
    monkeypatch.chdir("/")
    try:
        assert engine.classes["order"].load("1001") is not None
        assert (tmp_path / "store.db").exists()
    finally:
        engine.close()


def test_lifecycle(engine, store_url):
    Customer = engine.classes["customer"]
    assert engine.ping() is None and not engine.is_empty()
    engine.close()
    engine.close()                                  # idempotent
    assert Customer.load("c1").name == "Ada Lovelace"      # and a later use opens it again
    Customer.from_display(name="A").save()
    engine.reset()
    assert engine.is_empty() and engine.collections() == []
    assert Customer.from_display(name="B").save().get_id() == "1"   # numbering starts anew
    assert engine.collections() == ["customer"]


def test_a_new_engine_on_the_store_finds_the_documents(engine, store_url):
    engine.classes["order"].load("1001").update(status="shipped")
    engine.close()
    shared = store_url != "memory:"
    again = make_sample_engine("again", store=store_url)           # seeds only an empty store
    try:
        assert again.classes["order"].load("1001").status == ("shipped" if shared else "new")
        fresh = make_sample_engine("fresh", store=store_url, reset=True)
        assert fresh.classes["order"].load("1001").status == "new"
        fresh.close()
        empty = make_sample_engine("empty", store=store_url, seed=False, reset=True)
        assert empty.is_empty()
        empty.close()
    finally:
        again.close()


@pytest.mark.parametrize("fields", [{"total": float("nan")}, {"total": float("inf")},
                                    {"customer": "a\x00b"}, {"customer": "\ud800"}])
def test_values_no_store_can_hold_are_refused(engine, fields):
    Order = engine.classes["order"]
    with pytest.raises(BadRequestError):
        Order.from_display(number="8001", **fields).save()
    batch = Batch(engine=engine)
    Order.load("1001").update(_batch=batch, **fields)
    committed, why = batch.commit()
    assert not committed and why.startswith("Batch write 1 of 1 failed: Cannot store")
    assert Order.load("8001") is None and Order.load("1001").get_display_data() == \
        make_sample_engine("reference").classes["order"].load("1001").get_display_data()


@pytest.mark.parametrize("store_url", ["sqlite"], indirect=True)
def test_sqlite_locked_past_its_busy_timeout(engine, store_url, monkeypatch):
    monkeypatch.setattr(sqlite_store, "BUSY_TIMEOUT", 0.2)
    Order = engine.classes["order"]
    engine.close()                                   # reconnect with the short timeout
    holder = sqlite3.connect(store_url[len("sqlite:///"):], isolation_level=None)
    holder.execute("BEGIN IMMEDIATE")                # another process writing
    try:
        assert Order.load("1001") is not None        # readers do not wait in WAL mode
        with pytest.raises(StoreUnavailableError):
            Order.load("1001").update(status="approved")
        batch = Batch(engine=engine)
        Order.from_display(number="8002").save(batch=batch)
        with pytest.raises(StoreUnavailableError):
            batch.commit()
    finally:
        holder.execute("ROLLBACK")
        holder.close()
    assert Order.load("1001").update(status="approved").status == "approved"


def test_postgresql_stopped_and_back(postgres_server):
    url = postgres_server.new_database() + "?connect_timeout=1"
    engine = make_sample_engine("outage", store=url)
    Order = engine.classes["order"]
    assert Order.load("1001") is not None
    postgres_server.stop()
    try:
        for call in (engine.ping, lambda: Order.load("1001"),
                     lambda: Order.from_display(number="8003").save()):
            with pytest.raises(StoreUnavailableError):
                call()
    finally:
        postgres_server.start()
    deadline = time.monotonic() + 30
    while True:                                      # the same engine, no restart
        try:
            engine.ping()
            break
        except StoreUnavailableError:
            assert time.monotonic() < deadline, "the store did not come back"
            time.sleep(0.2)
    try:
        assert Order.from_display(number="8003").save().get_id() == "8003"
        assert Order.load("1001").status == "new"
    finally:
        engine.close()
