"""Writers that run in processes of their own, each with its own engine on a shared store.

Each worker gets the store URL, its number and a barrier shared by all of them, and
returns a result that `run_together` collects.
"""

import multiprocessing
import queue
import traceback

from qen_engine import Batch
from qen_engine.samples import make_sample_engine

TIMEOUT = 120


def run_together(worker, url, count, *args):
    """Run worker(url, number, barrier, *args) in `count` new processes at once;
    returns their results in worker order."""
    ctx = multiprocessing.get_context("spawn")
    barrier, results = ctx.Barrier(count), ctx.Queue()
    processes = [ctx.Process(target=_report, args=(results, worker, url, n, barrier, *args))
                 for n in range(count)]
    for process in processes:
        process.start()
    try:
        collected = dict(results.get(timeout=TIMEOUT) for _ in processes)
    except queue.Empty:
        raise AssertionError("a worker did not answer in time") from None
    finally:
        for process in processes:
            process.join(TIMEOUT)
            if process.is_alive():
                process.kill()
    failed = {n: r for n, r in collected.items() if isinstance(r, str) and r.startswith("Traceback")}
    assert not failed, "\n".join(failed.values())
    return [collected[n] for n in range(count)]


def _report(results, worker, url, number, barrier, *args):
    try:
        result = worker(url, number, barrier, *args)
    except BaseException:
        result = traceback.format_exc()
    results.put((number, result))


def seed(url, number, barrier):
    """Start on the store as a service worker does: seed it if it is empty."""
    barrier.wait()
    engine = make_sample_engine("worker", store=url)
    try:
        return sorted(engine.classes["order"].objects(_id_only=True))
    finally:
        engine.close()


def _classes(url):
    engine = make_sample_engine("worker", store=url, seed=False)
    return engine, engine.classes["order"], engine.classes["customer"]


def patch_own_field(url, number, barrier, fields, rounds):
    """PATCH one field of order 1001 again and again; before each, check that the value
    this worker wrote last is still there. Returns the lost updates seen."""
    engine, Order, _ = _classes(url)
    field, lost, last = fields[number], [], None
    barrier.wait()
    try:
        for n in range(rounds):
            order = Order.load("1001")
            if last is not None and getattr(order, field) != last:
                lost.append((field, last, getattr(order, field)))
            last = f"{field}-{number}-{n}"
            order.update(**{field: last})
    finally:
        engine.close()
    return lost


def create_customers(url, number, barrier, count):
    """Create `count` customers (ids from the store); returns {id: name}."""
    engine, _, Customer = _classes(url)
    barrier.wait()
    try:
        made = {}
        for n in range(count):
            name = f"w{number}-{n}"
            made[Customer.from_display(name=name).save().get_id()] = name
        return made
    finally:
        engine.close()


def insert_same_ids(url, number, barrier, rounds):
    """Each round, commit a batch that stores customer w<number>-<round> and then inserts
    order S-<round>, the same id in every worker; returns the commit flags."""
    engine, Order, Customer = _classes(url)
    flags = []
    try:
        for n in range(rounds):
            batch = Batch(engine=engine)
            Customer.from_display(_id=f"w{number}-{n}", name=f"w{number}").save(batch=batch)
            Order.from_display(number=f"S-{n}", customer=f"w{number}").save(batch=batch)
            barrier.wait()
            flags.append(batch.commit()[0])
    finally:
        engine.close()
    return flags
