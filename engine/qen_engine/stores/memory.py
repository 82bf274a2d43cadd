"""The memory store: documents in dictionaries of this process.

Per collection a mapping id -> stored data. Stored data is the decoded JSON
form of what was written, never changed in place: every write puts a new
mapping, so documents built from it share nothing mutable with the store.
One re-entrant lock serialises all operations; a write transaction (`Txn`)
keeps its changes aside and applies them when its work has passed.
"""

import json
import threading

from ..criteria import NotPlainValue, value_at


class MemoryStore:
    def __init__(self):
        self.lock = threading.RLock()
        self._data = {}        # collection name -> {id: stored data}
        self._last_id = {}     # collection name -> last number handed out

    # ----- reads
    def find(self, collection, ids, tests, limit, id_only):
        with self.lock:
            rows = self._data.get(collection, {})
            if ids is None:
                candidates = rows.items()
            else:
                candidates = ((i, rows[i]) for i in ids if i in rows)
            found = []
            for doc_id, data in candidates:
                if limit is not None and len(found) >= limit:
                    break
                if all(test.matches(doc_id, data) for test in tests):
                    found.append(doc_id if id_only else (doc_id, data))
            return found

    def analyze(self, collection, tests, group_by, summed):
        rows = [data for _, data in self.find(collection, None, tests, None, False)]
        answer = _tally(rows, summed)
        if group_by:
            groups = {}
            for data in rows:
                value = value_at(data, group_by)
                if not isinstance(value, (str, int, float, bool, type(None))):
                    raise NotPlainValue(group_by)
                groups.setdefault((type(value), value), []).append(data)
            answer["groups"] = [{"value": key[1], **_tally(members, summed)}
                                for key, members in groups.items()]
        return answer

    def collections(self):
        with self.lock:
            return sorted(name for name, rows in self._data.items() if rows)

    def is_empty(self):
        return not self.collections()

    # ----- writes
    def write(self, work):
        with self.lock:
            txn = Txn(self)
            result = work(txn)
            txn.commit()
            return result

    def drop(self, collection):
        with self.lock:
            return len(self._data.pop(collection, {}))

    def reset(self):
        with self.lock:
            self._data.clear()
            self._last_id.clear()

    def index(self, collection, path):
        pass                        # a scan of a dictionary needs none

    def ping(self):
        return None

    def close(self):
        pass


class Txn:
    """Pending changes over the store; `commit` applies them all."""

    def __init__(self, store):
        self.store = store
        self.changes = {}      # collection -> {id: data, or None for deleted}
        self.last_id = {}

    def rows(self, collection):
        return self.store._data.get(collection, {})

    def get(self, collection, doc_id, lock=False):
        pending = self.changes.get(collection, {})
        if doc_id in pending:
            return pending[doc_id]
        return self.rows(collection).get(doc_id)

    def items(self, collection):
        pending = self.changes.get(collection, {})
        for doc_id, data in self.rows(collection).items():
            data = pending.get(doc_id, data)
            if data is not None:
                yield doc_id, data
        for doc_id, data in pending.items():
            if data is not None and doc_id not in self.rows(collection):
                yield doc_id, data

    def insert(self, collection, doc_id, text):
        if self.get(collection, doc_id) is not None:
            return False
        self.put(collection, doc_id, text)
        return True

    def put(self, collection, doc_id, text):
        self.changes.setdefault(collection, {})[doc_id] = json.loads(text)

    def remove(self, collection, doc_id):
        existed = self.get(collection, doc_id) is not None
        self.changes.setdefault(collection, {})[doc_id] = None
        return existed

    def find_ids(self, collection, tests):
        return [doc_id for doc_id, data in self.items(collection)
                if all(test.matches(doc_id, data) for test in tests)]

    def new_id(self, collection):
        number = self.last_id.get(collection, self.store._last_id.get(collection, 0)) + 1
        self.last_id[collection] = number
        return str(number)

    def commit(self):
        for collection, pending in self.changes.items():
            rows = self.store._data.setdefault(collection, {})
            for doc_id, data in pending.items():
                if data is None:
                    rows.pop(doc_id, None)
                else:
                    rows[doc_id] = data
        self.store._last_id.update(self.last_id)


def _tally(rows, summed):
    answer = {"count": len(rows)}
    if summed:
        numbers = (value_at(d, summed) for d in rows)
        answer["sum"] = sum(n for n in numbers if isinstance(n, (int, float)) and not isinstance(n, bool))
    return answer
