"""The PostgreSQL store: documents as jsonb rows, for many processes and hosts.

Each process has its own connection pool (psycopg_pool), opened at its first
use, so a pool never crosses a fork. Connections run in autocommit: a read is
one statement, a write runs in an explicit transaction at READ COMMITTED, and
an update locks its row (SELECT ... FOR UPDATE) before it reads it, so
concurrent updates of different fields keep both. Inserts and counters rely
on the primary keys, so they hold across processes too.

Criteria on scalar values are containment tests (`data @> ...`) that the GIN
index on `data` answers; the same index serves every field.

Failures of the database, not of the request, raise StoreUnavailableError:
no connection within the timeout (libpq's connect_timeout from the URL, 5 s
by default), a connection lost, a deadlock or serialization failure that
outlasted RETRIES attempts. A statement that failed on a dead connection
before anything was committed is tried again on a fresh one; the pool
replaces lost connections by itself, so the store serves again as soon as
the server is back.
"""

import json
import random
import time

import psycopg
import psycopg_pool
from psycopg import conninfo
from psycopg.types.json import set_json_loads

from ..criteria import NotPlainValue, decode
from ..errors import StoreUnavailableError
from .sql import SqlStore, SqlTxn

RETRIES = 3

# The server rolled the transaction back to break a deadlock or a serialization
# conflict: running it again may well pass.
_LOST_RACE = (psycopg.errors.DeadlockDetected, psycopg.errors.SerializationFailure,
              psycopg.errors.TransactionRollback)
DEFAULT_TIMEOUT = 5.0
POOL_MAX = 8

SCHEMA = """
CREATE TABLE IF NOT EXISTS qen_documents (
    seq bigint GENERATED ALWAYS AS IDENTITY,
    collection text NOT NULL,
    id text NOT NULL,
    data jsonb NOT NULL,
    PRIMARY KEY (collection, id));
CREATE INDEX IF NOT EXISTS qen_documents_order ON qen_documents (collection, seq);
CREATE INDEX IF NOT EXISTS qen_documents_data ON qen_documents USING gin (data jsonb_path_ops);
CREATE TABLE IF NOT EXISTS qen_counters (
    collection text PRIMARY KEY,
    last_number bigint NOT NULL);
"""

# Serialises schema creation between processes starting together.
_SCHEMA_LOCK = 0x71656E  # "qen"


def nested(path, value):
    """{"a": {"b": value}} for the path ("a", "b"), as JSON text."""
    for part in reversed(path):
        value = {part: value}
    return json.dumps(value, ensure_ascii=False, sort_keys=True)


class _Committing(Exception):
    """A connection failed while COMMIT was under way: the outcome is unknown."""


class PostgresStore(SqlStore):
    P = "%s"
    JSON_PARAM = "%s::jsonb"
    LOCK_ROW = " FOR UPDATE"
    IDS_JOIN = "unnest(%s::text[]) WITH ORDINALITY AS w(id, n) JOIN qen_documents AS d ON d.id = w.id"
    IDS_ORDER = "w.n"

    def __init__(self, url):
        self.url = self.database = url
        settings = conninfo.conninfo_to_dict(url)     # refuses a malformed URL now
        seconds = float(settings.get("connect_timeout") or 0)      # libpq: 0 waits forever
        self.timeout = seconds if seconds > 0 else DEFAULT_TIMEOUT
        self._connect_args = {"autocommit": True, "connect_timeout": int(self.timeout + 0.5)}
        self._in_this_process()

    def _process_state(self):
        self._pool = None

    def _opened(self):
        return self._pool

    # ----- connections
    def _connections(self):
        self._in_this_process()
        if self._pool is None:
            with self._lock:
                if self._pool is None:
                    pool = psycopg_pool.ConnectionPool(
                        self.url, min_size=1, max_size=POOL_MAX, open=False,
                        timeout=self.timeout, reconnect_timeout=max(self.timeout, 5.0),
                        kwargs=self._connect_args, configure=_configure,
                        name=f"qen-store-{id(self):x}")
                    pool.open(wait=False)
                    self._pool = pool
        return self._pool

    def close(self):
        self._in_this_process()
        with self._lock:
            pool, self._pool = self._pool, None
        if pool is not None:
            pool.close()

    def _attempt(self, fn):
        """fn(conn) on a pooled connection, tried again after a lost race or connection."""
        for attempt in range(1, RETRIES + 1):
            pool = self._connections()
            try:
                with pool.connection() as conn:
                    self.ensure_schema(lambda: _create_schema(conn))
                    return fn(conn)
            except psycopg_pool.PoolTimeout as error:
                raise _unavailable(error) from error
            except _Committing as committing:
                raise _unavailable(committing.__cause__) from committing.__cause__
            except _LOST_RACE as error:
                if attempt == RETRIES:
                    raise _unavailable(error) from error
                time.sleep(random.uniform(0.005, 0.02) * attempt)
            except (psycopg.OperationalError, psycopg.InterfaceError) as error:
                if attempt == RETRIES:
                    raise _unavailable(error) from error
                pool.check()          # drop the other connections the server lost too

    def read(self, fn):
        return self._attempt(fn)          # one statement: it sees one committed state

    def write(self, work):
        def transaction(conn):
            committing = False
            try:
                with conn.transaction():
                    result = work(SqlTxn(self, conn))
                    committing = True
            except (psycopg.OperationalError, psycopg.InterfaceError) as error:
                if committing and not isinstance(error, _LOST_RACE):
                    raise _Committing() from error
                raise
            return result
        return self._attempt(transaction)

    def ping(self):
        self.read(lambda conn: conn.execute("SELECT 1").fetchall())

    # ----- SQL pieces
    @staticmethod
    def id_list(ids):
        return list(ids)

    @staticmethod
    def load(data):
        return data                    # jsonb arrives decoded (see _configure)

    @staticmethod
    def value_sql(path):
        """The jsonb value at a path; `->` with a text key gives NULL on anything but an
        object, so a path never indexes into an array."""
        return "d.data" + " -> %s::text" * len(path), list(path)

    def missing_sql(self, path):
        value, params = self.value_sql(path)
        return f"coalesce(jsonb_typeof({value}), 'null') = 'null'", params

    def values_sql(self, path, values):
        """Containment is equality for scalars (numbers by value, booleans apart); for a
        mapping or list it only narrows the rows, and equality decides."""
        parts, params = [], []
        for value in values:
            if isinstance(value, (dict, list)):
                at, at_params = self.value_sql(path)
                parts.append(f"(d.data @> %s::jsonb AND {at} = %s::jsonb)")
                params.extend([nested(path, value), *at_params, json.dumps(value)])
            else:
                parts.append("d.data @> %s::jsonb")
                params.append(nested(path, value))
        return "(" + " OR ".join(parts) + ")", params

    def analyze(self, collection, tests, group_by, summed):
        """One statement: the totals and, with GROUPING SETS, the groups (keyed by JSON
        kind and text, so 1 and 1.0 stay apart as they do in Python). Sums follow Python's:
        whole when every number is, else the float sum in stored order."""
        where, where_params = self.where(collection, tests)
        columns, params, outer = ["d.seq"], [], ["count(*)"]
        if summed:
            at, at_params = self.value_sql(summed)
            columns.append(f"CASE WHEN jsonb_typeof({at}) = 'number' THEN {at} END AS s")
            params += at_params * 2
            outer += ["sum((s)::float8 ORDER BY seq)", "sum((s)::text::numeric)",
                      "bool_and((s)::text ~ '^-?[0-9]+$')"]
        grouping = "()"
        if group_by:
            at, at_params = self.value_sql(group_by)
            columns.append(f"coalesce({at}, 'null'::jsonb) AS g")
            params += at_params
            outer += ["jsonb_typeof(g)", "(g)::text", "min(seq)", "GROUPING((g)::text)"]
            grouping = "(), (jsonb_typeof(g), (g)::text)"
        sql = (f"SELECT {', '.join(outer)} FROM (SELECT {', '.join(columns)} "
               f"FROM qen_documents AS d WHERE {where}) AS r GROUP BY GROUPING SETS ({grouping})")
        params += where_params
        rows = self.read(lambda conn: conn.execute(sql, params).fetchall())
        return _answer(rows, group_by, summed)


def _answer(rows, group_by, summed):
    def tally(row):
        answer = {"count": row[0]}
        if summed:
            as_float, exact, whole = row[1:4]
            answer["sum"] = 0 if exact is None else int(exact) if whole else as_float
        return answer

    width = 4 if summed else 1
    if not group_by:
        return tally(rows[0])
    total = next(row for row in rows if row[-1] == 1)
    groups = sorted((row for row in rows if row[-1] == 0), key=lambda row: row[width + 2])
    if any(row[width] in ("object", "array") for row in groups):
        raise NotPlainValue(group_by)
    answer = tally(total)
    answer["groups"] = [{"value": json.loads(row[width + 1]), **tally(row)} for row in groups]
    return answer


def _create_schema(conn):
    with conn.transaction():
        conn.execute("SELECT pg_advisory_xact_lock(%s)", (_SCHEMA_LOCK,))
        conn.execute(SCHEMA)


def _configure(conn):
    set_json_loads(decode, conn)


def _unavailable(error):
    return StoreUnavailableError(f"Store unavailable: {str(error).strip().splitlines()[0]}")
