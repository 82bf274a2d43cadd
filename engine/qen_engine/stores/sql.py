"""What the SQLite and PostgreSQL stores share: the tables, the queries built from
criteria, and the write transaction.

Two tables:
- qen_documents (seq, collection, id, data): one row per document; `data` is its
  JSON (text in SQLite, jsonb in PostgreSQL); `seq` grows with each insert and
  keeps the order documents were first stored in (an update keeps its row).
- qen_counters (collection, last_number): the last number handed out as a new
  id, taken under the row's lock, so that ids are unique across processes.

A dialect subclass gives the SQL pieces that differ (placeholders, JSON access,
the id-list join, analyze) and runs statements with its own connections.
"""

import os
import threading

# Largest LIMIT passed to a database (both take a signed 64-bit count).
MAX_LIMIT = 2 ** 62

# (process id, database) pairs whose tables this process has made sure of.
_schema_made = set()
_schema_lock = threading.Lock()

# Objects inherited from the parent of a forked process: closing them in the child
# would end the parent's connections, and garbage collection might close them, so
# they are held here and never touched again.
inherited = []


class ForkAware:
    """Per-process state: `_process_state()` is called anew in a forked child, after
    whatever the parent opened is put aside in `inherited`."""

    def _in_this_process(self):
        pid = os.getpid()
        if getattr(self, "_pid", None) != pid:
            if getattr(self, "_pid", None) is not None:
                inherited.append(self._opened())
            self._pid = pid
            self._lock = threading.Lock()
            self._process_state()

    def _process_state(self):
        raise NotImplementedError

    def _opened(self):
        raise NotImplementedError


class SqlStore(ForkAware):
    P = "?"                       # placeholder
    JSON_PARAM = "?"              # a JSON text parameter as a value of the data column
    LOCK_ROW = ""                 # appended to a read that locks the row

    # ----- reads
    def find(self, collection, ids, tests, limit, id_only):
        sql, params = self.select(collection, ids, tests, limit, id_only)
        rows = self.read(lambda conn: conn.execute(sql, params).fetchall())
        if id_only:
            return [row[0] for row in rows]
        return [(row[0], self.load(row[1])) for row in rows]

    def select(self, collection, ids, tests, limit, id_only):
        """SELECT of ids (and data) in stored order, or in the order of `ids`."""
        columns = "d.id" if id_only else "d.id, d.data"
        where, params = self.where(collection, tests)
        if ids is None or len(ids) == 1:
            source, order = "qen_documents AS d", "d.seq"
            if ids:
                where += f" AND d.id = {self.P}"
                params.append(ids[0])
        else:
            source, order = self.IDS_JOIN, self.IDS_ORDER
            params = [self.id_list(ids)] + params
        limit = MAX_LIMIT if limit is None else min(limit, MAX_LIMIT)
        sql = f"SELECT {columns} FROM {source} WHERE {where} ORDER BY {order} LIMIT {self.P}"
        return sql, params + [limit]

    def where(self, collection, tests):
        conditions, params = [f"d.collection = {self.P}"], [collection]
        for test in tests:
            condition, values = self.test_sql(test)
            conditions.append(condition)
            params.extend(values)
        return " AND ".join(conditions), params

    def test_sql(self, test):
        if test.path is None:
            if not test.values:
                return "1 = 0", []
            return f"d.id = {self.P}", [test.values[0]]
        if test.missing:
            return self.missing_sql(test.path)
        if not test.values:
            return "1 = 0", []
        return self.values_sql(test.path, test.values)

    def collections(self):
        rows = self.read(lambda conn: conn.execute(
            "SELECT DISTINCT collection FROM qen_documents ORDER BY collection").fetchall())
        return [row[0] for row in rows]

    def is_empty(self):
        return self.read(lambda conn: conn.execute(
            "SELECT 1 FROM qen_documents LIMIT 1").fetchone()) is None

    # ----- writes
    def drop(self, collection):
        return self.write(lambda txn: txn.execute(
            f"DELETE FROM qen_documents WHERE collection = {self.P}", (collection,)).rowcount)

    def reset(self):
        def clear(txn):
            txn.execute("DELETE FROM qen_documents")
            txn.execute("DELETE FROM qen_counters")
        self.write(clear)

    def index(self, collection, path):
        pass

    def ensure_schema(self, create):
        """Run create() once per process and database (CREATE ... IF NOT EXISTS)."""
        key = (os.getpid(), self.database)
        if key in _schema_made:
            return
        with _schema_lock:
            if key not in _schema_made:
                create()
                _schema_made.add(key)


class SqlTxn:
    """A write transaction on one connection of a SQL store."""

    def __init__(self, store, conn):
        self.store, self.conn = store, conn
        p = store.P
        self._get = f"SELECT data FROM qen_documents WHERE collection = {p} AND id = {p}"
        self._insert = (f"INSERT INTO qen_documents (collection, id, data) "
                        f"VALUES ({p}, {p}, {store.JSON_PARAM})")
        self._next = (f"INSERT INTO qen_counters (collection, last_number) VALUES ({p}, 1) "
                      "ON CONFLICT (collection) DO UPDATE "
                      "SET last_number = qen_counters.last_number + 1 RETURNING last_number")

    def execute(self, sql, params=()):
        return self.conn.execute(sql, params)

    def get(self, collection, doc_id, lock=False):
        sql = self._get + (self.store.LOCK_ROW if lock else "")
        row = self.execute(sql, (collection, doc_id)).fetchone()
        return None if row is None else self.store.load(row[0])

    def insert(self, collection, doc_id, text):
        sql = self._insert + " ON CONFLICT (collection, id) DO NOTHING"
        return self.execute(sql, (collection, doc_id, text)).rowcount == 1

    def put(self, collection, doc_id, text):
        sql = self._insert + " ON CONFLICT (collection, id) DO UPDATE SET data = excluded.data"
        self.execute(sql, (collection, doc_id, text))

    def remove(self, collection, doc_id):
        sql = f"DELETE FROM qen_documents WHERE collection = {self.store.P} AND id = {self.store.P}"
        return self.execute(sql, (collection, doc_id)).rowcount == 1

    def find_ids(self, collection, tests):
        sql, params = self.store.select(collection, None, tests, None, True)
        return [row[0] for row in self.execute(sql, params).fetchall()]

    def new_id(self, collection):
        return str(self.execute(self._next, (collection,)).fetchone()[0])
