"""The stores an engine keeps its documents in, chosen by URL.

- "memory:": dictionaries in this process (tests, benchmarks);
- "sqlite:///PATH": one SQLite file in WAL mode, shared by the processes of
  one host (PATH as written: "sqlite:////var/lib/qen/store.db" is absolute,
  "sqlite:///store.db" relative to the working folder);
- "postgresql://..." (or "postgres://..."): a PostgreSQL database, for many
  processes and hosts; the URL is libpq's.

Every store offers the same operations (see `Store`) with the same results;
the memory store is the reference the others are tested against.
"""


class Store:
    """What the engine asks of a store.

    Documents are JSON objects kept per collection under a text id, in the
    order they were first stored. Reads take compiled criteria (a list of
    `criteria.Test`) and answer in that order.

    find(collection, ids, tests, limit, id_only)
        The documents meeting every test, as (id, data) pairs, or their ids
        when `id_only`; at most `limit` (None: all). With `ids` (a list of
        distinct texts), only those, in that order.
    analyze(collection, tests, group_by, summed)
        {"count": n} of the documents meeting the tests, with "sum" (of the
        numbers at the path `summed`) when asked and "groups" (per plain
        value at the path `group_by`, in order of first appearance).
    write(work)
        Run work(txn) in one transaction and return its result: all its
        changes are kept, or none when it raises. `work` may run again when
        the store retries a transaction that lost a race. See `Txn`.
    index(collection, path)
        Declare a field path that criteria often name (a store may index it).
    drop(collection) -> number of documents removed; collections(); is_empty();
    reset() (remove every document and restart id numbering); ping(); close().

    A failure of the store itself raises StoreUnavailableError.
    """


class Txn:
    """The operations of a write transaction; each sees the earlier ones.

    get(collection, doc_id, lock=False) -> data or None (lock: keep others
    from changing the document until the transaction ends); insert(collection,
    doc_id, text) -> False when the id is taken; put(collection, doc_id, text)
    inserts or replaces; remove(collection, doc_id) -> whether it existed;
    find_ids(collection, tests) -> ids meeting the tests; new_id(collection)
    -> the next number of the collection, as text, never handed out before.
    Data is written as its JSON text (`criteria.encode`).
    """


def open_store(url):
    """The store that `url` names."""
    if not isinstance(url, str):
        raise TypeError(f"store URL must be a text, got {type(url).__name__}")
    if url == "memory:":
        from .memory import MemoryStore
        return MemoryStore()
    if url.startswith("sqlite:///") and len(url) > len("sqlite:///"):
        from .sqlite import SqliteStore
        return SqliteStore(url[len("sqlite:///"):])
    if url.startswith(("postgresql://", "postgres://")):
        from .postgresql import PostgresStore
        return PostgresStore(url)
    raise ValueError(f"Unknown store URL {url!r}: use memory:, sqlite:///PATH or "
                     "postgresql://...")
