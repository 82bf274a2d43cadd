"""The SQLite store: one database file in WAL mode, shared by the processes of one host.

Each thread of each process has its own connection. Readers never wait
(WAL: a statement reads the last committed state). A write transaction begins
with BEGIN IMMEDIATE, which takes the file's single write lock at once, so
the rows it reads stay as read until it commits: an update cannot lose a
concurrent one, an insert sees every committed id. A writer waits for the
lock up to BUSY_TIMEOUT seconds; past that the store is unavailable.
Commits are synchronous (synchronous=FULL): a write answered is on disk.

Field paths named by `index()` get an expression index on their JSON value.
"""

import hashlib
import json
import os
import sqlite3
import threading
import time

from ..criteria import NotPlainValue, encode
from ..errors import StoreUnavailableError
from .sql import SqlStore, SqlTxn

BUSY_TIMEOUT = 5.0

# SQLite result codes (the low byte of an extended code) that say the database
# could not serve the statement, rather than that the statement was wrong.
_UNAVAILABLE_CODES = {
    5,    # SQLITE_BUSY: the write lock stayed taken past the busy timeout
    6,    # SQLITE_LOCKED
    7,    # SQLITE_NOMEM
    8,    # SQLITE_READONLY
    10,   # SQLITE_IOERR
    13,   # SQLITE_FULL
    14,   # SQLITE_CANTOPEN
    15,   # SQLITE_PROTOCOL
}

SCHEMA = """
CREATE TABLE IF NOT EXISTS qen_documents (
    seq INTEGER PRIMARY KEY,
    collection TEXT NOT NULL,
    id TEXT NOT NULL,
    data TEXT NOT NULL,
    UNIQUE (collection, id));
CREATE INDEX IF NOT EXISTS qen_documents_order ON qen_documents (collection);
CREATE TABLE IF NOT EXISTS qen_counters (
    collection TEXT PRIMARY KEY,
    last_number INTEGER NOT NULL);
"""

_NUMBER = "('integer', 'real')"


class _Connection(sqlite3.Connection):
    pass


def json_path(path):
    """A JSON path literal for SQL text (field names hold no double quote)."""
    text = "$" + "".join(f'."{part}"' for part in path)
    return "'" + text.replace("'", "''") + "'"


def bind(value):
    """A JSON scalar as the SQL value json_extract gives for it."""
    if isinstance(value, bool):
        return int(value)
    if isinstance(value, int) and not -2 ** 63 <= value < 2 ** 63:
        return float(value)
    return value


def json_types(value):
    if isinstance(value, bool):
        return ("'true'",) if value else ("'false'",)
    if isinstance(value, (int, float)):
        return ("'integer'", "'real'")
    return ("'text'",)


class SqliteStore(SqlStore):
    IDS_JOIN = "json_each(?) AS w JOIN qen_documents AS d ON d.id = w.value"
    IDS_ORDER = "w.key"

    def __init__(self, path):
        self.path = self.database = os.path.abspath(path)
        self._indexes = set()
        self._in_this_process()

    def _process_state(self):
        self._local = threading.local()
        self._conns = {}           # thread ident -> that thread's connection
        self._made_indexes = set()

    def _opened(self):
        return list(self._conns.values())

    # ----- connections
    def _conn(self):
        self._in_this_process()
        conn = getattr(self._local, "conn", None)
        if conn is None or conn.closed_by_store:
            conn = self._connect()
        if not self._indexes <= self._made_indexes:
            self._make_indexes(conn)
        return conn

    def _connect(self):
        try:
            conn = sqlite3.connect(self.path, timeout=BUSY_TIMEOUT, isolation_level=None,
                                   check_same_thread=False, factory=_Connection)
            conn.closed_by_store = False
            _set_wal(conn)
            conn.execute("PRAGMA synchronous=FULL")
            self.ensure_schema(lambda: conn.executescript(f"BEGIN IMMEDIATE;{SCHEMA}COMMIT;"))
        except sqlite3.Error as error:
            raise _unavailable(error) from error
        ident = threading.get_ident()
        with self._lock:
            self._close_stale(ident)
            self._conns[ident] = conn
        self._local.conn = conn
        return conn

    def _close_stale(self, ident):
        """Close the connections of threads that ended (and an older one of this thread)."""
        alive = {thread.ident for thread in threading.enumerate()}
        for owner in [i for i in self._conns if i == ident or i not in alive]:
            _close(self._conns.pop(owner))

    def close(self):
        self._in_this_process()
        with self._lock:
            conns, self._conns = list(self._conns.values()), {}
        for conn in conns:
            _close(conn)

    def read(self, fn, snapshot=False):
        conn = self._conn()
        try:
            if not snapshot:
                return fn(conn)
            conn.execute("BEGIN")
            try:
                return fn(conn)
            finally:
                conn.execute("ROLLBACK")
        except sqlite3.Error as error:
            _reraise(error)

    def write(self, work):
        conn = self._conn()
        try:
            conn.execute("BEGIN IMMEDIATE")
            try:
                result = work(SqlTxn(self, conn))
                conn.execute("COMMIT")
            except BaseException:
                if conn.in_transaction:
                    conn.execute("ROLLBACK")
                raise
        except sqlite3.Error as error:
            _reraise(error)
        return result

    def ping(self):
        self.read(lambda conn: conn.execute("SELECT 1 FROM qen_documents LIMIT 1").fetchall())

    # ----- indexes
    def index(self, collection, path):
        self._indexes.add(path)

    def _make_indexes(self, conn):
        wanted = sorted(self._indexes - self._made_indexes)
        statements = []
        for path in wanted:
            digest = hashlib.sha1(json.dumps(path).encode()).hexdigest()[:12]
            statements.append(f"CREATE INDEX IF NOT EXISTS qen_field_{digest} ON qen_documents "
                              f"(collection, json_extract(data, {json_path(path)}));")
        try:
            conn.executescript("BEGIN IMMEDIATE;" + "".join(statements) + "COMMIT;")
        except sqlite3.Error as error:
            if conn.in_transaction:
                conn.execute("ROLLBACK")
            _reraise(error)
        self._made_indexes.update(wanted)

    # ----- SQL pieces
    @staticmethod
    def id_list(ids):
        return json.dumps(list(ids))

    @staticmethod
    def load(text):
        return json.loads(text)

    def missing_sql(self, path):
        return f"coalesce(json_type(d.data, {json_path(path)}), 'null') = 'null'", []

    def values_sql(self, path, values):
        """json_extract gives texts, numbers and 1/0 for booleans; json_type tells the kinds
        apart, so a wanted number never meets a stored boolean or text."""
        at = json_path(path)
        scalars = [v for v in values if not isinstance(v, (dict, list))]
        containers = [v for v in values if isinstance(v, (dict, list))]
        parts, params = [], []
        if scalars:
            marks = ", ".join("?" * len(scalars))
            kinds = ", ".join(sorted({kind for v in scalars for kind in json_types(v)}))
            parts.append(f"(json_extract(d.data, {at}) IN ({marks}) "
                         f"AND json_type(d.data, {at}) IN ({kinds}))")
            params.extend(bind(v) for v in scalars)
        for value in containers:
            kind = "'object'" if isinstance(value, dict) else "'array'"
            parts.append(f"(json_type(d.data, {at}) = {kind} AND json_extract(d.data, {at}) = ?)")
            params.append(encode(value))      # the stored form, to compare as text
        return "(" + " OR ".join(parts) + ")", params

    def analyze(self, collection, tests, group_by, summed):
        where, params = self.where(collection, tests)
        rows = f"SELECT d.seq, d.data FROM qen_documents AS d WHERE {where} ORDER BY d.seq"
        total = "count(*)"
        if summed:
            at = json_path(summed)
            total += (f", sum(CASE WHEN json_type(data, {at}) IN {_NUMBER} "
                      f"THEN json_extract(data, {at}) END)")
        queries = [(f"SELECT {total} FROM ({rows})", params)]
        if group_by:
            at = json_path(group_by)
            queries.append((f"SELECT coalesce(json_type(data, {at}), 'null') AS kind, "
                            f"json_extract(data, {at}) AS value, {total} "
                            f"FROM ({rows}) GROUP BY kind, value ORDER BY min(seq)", params))

        def run(conn):
            return [conn.execute(sql, values).fetchall() for sql, values in queries]
        answers = self.read(run, snapshot=True)
        answer = _tally(answers[0][0], summed)
        if group_by:
            if any(kind in ("object", "array") for kind, *_ in answers[1]):
                raise NotPlainValue(group_by)
            answer["groups"] = [{"value": _plain(kind, value), **_tally(counts, summed)}
                                for kind, value, *counts in answers[1]]
        return answer


def _tally(counts, summed):
    answer = {"count": counts[0]}
    if summed:
        answer["sum"] = 0 if counts[1] is None else counts[1]
    return answer


def _plain(kind, value):
    if kind in ("true", "false"):
        return kind == "true"
    if kind == "integer":
        return int(value)
    if kind == "real":
        return float(value)
    return value


def _close(conn):
    conn.closed_by_store = True
    try:
        conn.close()
    except sqlite3.Error:
        pass


def _unavailable(error):
    return StoreUnavailableError(f"Store unavailable: {error}")


def _reraise(error):
    """Raise StoreUnavailableError when the database could not serve a statement, else
    the driver's own error (a fault in the statement)."""
    code = getattr(error, "sqlite_errorcode", None)
    if code is not None and code & 0xFF in _UNAVAILABLE_CODES:
        raise _unavailable(error) from error
    raise error


def _set_wal(conn):
    """WAL mode for the file. Switching a new file to WAL takes a lock that SQLite
    does not wait for through its busy handler, so processes opening one new file at
    once can be refused at first: retry within the busy timeout."""
    deadline = time.monotonic() + BUSY_TIMEOUT
    while True:
        try:
            conn.execute("PRAGMA journal_mode=WAL")
            return
        except sqlite3.OperationalError as error:
            if "locked" not in str(error) or time.monotonic() >= deadline:
                raise
            time.sleep(0.01)
