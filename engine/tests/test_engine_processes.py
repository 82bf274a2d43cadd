"""Stores shared by processes: what one writes, the others see, and concurrent writes
keep today's guarantees. Only the SQL stores are shared between processes."""

import multiprocessing
import warnings

import pytest

import workers
from qen_engine.samples import make_sample_engine

pytestmark = pytest.mark.parametrize("store_url", ["sqlite", "postgresql"], indirect=True)

WORKERS = 3


def test_workers_starting_together_seed_once(store_url):
    seen = workers.run_together(workers.seed, store_url, WORKERS)
    assert seen == [["1001", "1002", "1003", "1004"]] * WORKERS
    engine = make_sample_engine("check", store=store_url, seed=False)
    try:
        assert len(engine.classes["customer"].objects()) == 2
    finally:
        engine.close()


def test_patches_of_different_fields_are_all_kept(engine, store_url):
    fields = ["status", "customer", "internal_note"]
    lost = workers.run_together(workers.patch_own_field, store_url, WORKERS, fields, 15)
    assert lost == [[]] * WORKERS
    stored = engine.classes["order"].load("1001")
    assert [getattr(stored, f) for f in fields] == [f"{f}-{n}-14" for n, f in enumerate(fields)]


def test_concurrent_creates_neither_lose_nor_duplicate(engine, store_url):
    made = workers.run_together(workers.create_customers, store_url, WORKERS, 12)
    ids = [doc_id for per_worker in made for doc_id in per_worker]
    assert len(set(ids)) == len(ids) == WORKERS * 12
    Customer = engine.classes["customer"]
    stored = {c.get_id(): c.name for c in Customer.objects() if c.get_id() not in ("c1", "c2")}
    assert stored == {doc_id: name for per_worker in made for doc_id, name in per_worker.items()}


def test_batches_inserting_one_id_exactly_one_commits(engine, store_url):
    rounds = 8
    flags = workers.run_together(workers.insert_same_ids, store_url, WORKERS, rounds)
    Order, Customer = engine.classes["order"], engine.classes["customer"]
    for n in range(rounds):
        winners = [w for w in range(WORKERS) if flags[w][n]]
        assert len(winners) == 1, (n, flags)
        assert Order.load(f"S-{n}").customer == f"w{winners[0]}"
        present = [w for w in range(WORKERS) if Customer.load(f"w{w}-{n}") is not None]
        assert present == winners              # a refused batch left nothing behind


def test_cascade_sees_what_another_engine_committed(engine, store_url):
    other = make_sample_engine("other", store=store_url)
    try:
        assert other.classes["order"].load("1001") is not None     # seeded once, shared
        other.classes["order"].from_display(number="7001", customer="c2").save()
        deleted = engine.classes["customer"].load("c2").delete()
        assert [r["id"] for r in deleted] == ["c2", "1003", "1004", "7001"]
        assert other.classes["order"].objects(customer="c2") == []
    finally:
        other.close()


def test_engine_made_before_a_fork_serves_the_child(engine):
    """A forked child opens connections of its own: using and closing the engine there
    leaves the parent's connections working."""
    Order = engine.classes["order"]
    assert Order.load("1001") is not None          # the parent has its connections open

    def child():
        Order.from_display(number="7002").save()
        engine.close()

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)     # fork of a threaded process
        process = multiprocessing.get_context("fork").Process(target=child)
        process.start()
    process.join(workers.TIMEOUT)
    assert process.exitcode == 0
    assert Order.load("7002") is not None and Order.load("1001").status == "new"
