"""Engines, write operations and batches.

An engine keeps its documents in a store chosen by URL (see `stores`):
"memory:" (the default), "sqlite:///PATH" or "postgresql://...". The store
keeps, per collection, a mapping id -> stored data: the full display form of
a document, hidden fields included, without "_id", as JSON.

Every write runs as one transaction of the store: it sees its own earlier
changes and is kept only when every write of it has passed. A direct
save/update/delete is a transaction of one write; a `Batch` is a transaction
of all the writes registered in it. A store may run a transaction again after
a lost race, so an operation's `apply` changes nothing but the store, and
`done` records its outcome once the transaction committed.
"""

from .acl import require
from .criteria import Test, encode, split_path
from .errors import BadRequestError, ConflictError, NotFoundError, QenError
from .stores import open_store


class Engine:
    """Collections of documents in one store.

    `store` is the store's URL. A SQL store opens its connections at first use
    in each process (so an engine made before a fork serves the children too);
    `close()` closes them, and a later use opens them again.
    """

    def __init__(self, name="engine", store="memory:"):
        self.name = name
        self.store_url = store
        self.store = open_store(store)
        self.classes = {}      # collection name -> document class bound to this engine

    def register(self, cls):
        collection = cls.get_collection_name()
        self.classes[collection] = cls
        for path in getattr(cls, "_indexes", ()):
            self.store.index(collection, split_path(path))
        for target, field in getattr(cls, "_cascade", ()):
            self.store.index(target, (field,))

    def bind(self, cls):
        """A subclass of `cls` with the same name and collection, stored in this engine."""
        return type(cls.__name__, (cls,), {
            "_engine": self, "_collection": cls.get_collection_name(),
            "__module__": cls.__module__, "__qualname__": cls.__qualname__})

    def collections(self):
        """Names of the collections that hold documents."""
        return self.store.collections()

    def drop(self, collection):
        return self.store.drop(collection)

    def run(self, ops):
        """Apply `ops` in one transaction, all or none; return their results or raise the
        first refusal."""
        results = self.store.write(lambda txn: [op.apply(txn) for op in ops])
        for op, result in zip(ops, results):
            op.done(result)
        return results

    def ping(self):
        """None when the store answers; raises StoreUnavailableError otherwise."""
        return self.store.ping()

    def is_empty(self):
        """True when no collection holds a document."""
        return self.store.is_empty()

    def reset(self):
        """Remove every document of every collection, and start numbering ids anew."""
        self.store.reset()

    def close(self):
        """Close the store's connections (idempotent)."""
        self.store.close()

    def __repr__(self):
        return f"Engine({self.name!r}, store={self.store_url!r})"


class SaveOp:
    """Store a document's data; an insert (document without `_id`) refuses an existing id."""

    def __init__(self, doc, doc_id, data, insert):
        self.doc, self.doc_id, self.insert = doc, doc_id, insert
        self.collection = type(doc).get_collection_name()
        self.text = encode(data)

    def apply(self, txn):
        if self.doc_id is None:
            doc_id = txn.new_id(self.collection)
            while not txn.insert(self.collection, doc_id, self.text):
                doc_id = txn.new_id(self.collection)      # a number already used as an id
            return doc_id
        if self.insert:
            if not txn.insert(self.collection, self.doc_id, self.text):
                raise ConflictError(f"Document {self.collection}/{self.doc_id} already exists")
        else:
            txn.put(self.collection, self.doc_id, self.text)
        return self.doc_id

    def done(self, doc_id):
        self.doc._id = doc_id


class UpdateOp:
    """Apply converted field values to the stored document `doc_id` of `cls`."""

    def __init__(self, cls, doc_id, values):
        self.cls, self.doc_id, self.values = cls, doc_id, values
        self.collection = cls.get_collection_name()

    def apply(self, txn):
        data = txn.get(self.collection, self.doc_id, lock=True)
        if data is None:
            raise NotFoundError(f"Cannot update {self.collection}/{self.doc_id}: no such document")
        doc = self.cls.build(self.doc_id, data)
        for name, value in self.values.items():
            setattr(doc, name, value)
        new_data = doc.stored_data()
        if self.cls._key_fields and doc.calculate_id() != self.doc_id:
            raise BadRequestError(f"Cannot change the key fields of {self.collection}/{self.doc_id}")
        txn.put(self.collection, self.doc_id, encode(new_data))
        return doc

    def done(self, doc):
        pass


class DeleteOp:
    """Delete a stored document and, through the class's `_cascade`, the documents that name it."""

    def __init__(self, cls, doc_id, acl):
        self.cls, self.doc_id, self.acl = cls, doc_id, acl

    def apply(self, txn):
        collection = self.cls.get_collection_name()
        if txn.get(collection, self.doc_id, lock=True) is None:
            raise NotFoundError(f"Cannot delete {collection}/{self.doc_id}: no such document")
        results = []
        delete_tree(txn, self.cls, collection, self.doc_id, self.acl, results)
        return results

    def done(self, results):
        pass


def delete_tree(txn, cls, collection, doc_id, acl, results):
    """Delete a document, then the documents whose cascade field names it (as read now,
    inside the transaction: committed data and this transaction's own changes)."""
    require(acl, collection, "write")
    if not txn.remove(collection, doc_id):
        return                            # already gone with an earlier branch of the cascade
    results.append({"result": 200, "collection": collection, "id": doc_id})
    for target, field in getattr(cls, "_cascade", ()):
        target_cls = cls._engine.classes.get(target)
        for target_id in txn.find_ids(target, [Test((field,), [doc_id])]):
            delete_tree(txn, target_cls, target, target_id, acl, results)


class _Refused(Exception):
    """A write of a batch was refused: the transaction rolls back."""

    def __init__(self, number, error):
        super().__init__(number, error)
        self.number, self.error = number, error


class Batch:
    """Writes registered by save(batch=)/update(_batch=)/delete(batch=), applied all or none.

    A batch holds writes for classes of its own engine only; registering a write
    of another engine's class is refused with BadRequestError. `commit()` runs
    them in one transaction of the engine's store.
    """

    def __init__(self, engine=None):
        if engine is None:
            from .document import Document
            engine = Document._engine
        self.engine = engine
        self._ops = []
        self._closed = False

    def register(self, cls, op):
        if cls._engine is not self.engine:
            raise BadRequestError(f"Batch of engine {self.engine.name} cannot hold writes "
                                  f"of {cls.__name__}, stored in engine {cls._engine.name}")
        if self._closed:
            raise BadRequestError("Batch already committed")
        self._ops.append(op)

    def __len__(self):
        return len(self._ops)

    def commit(self):
        """Apply every registered write, or none: returns (True, message) or (False, why).
        A store that cannot be reached raises StoreUnavailableError."""
        if self._closed:
            return False, "Batch already committed"
        self._closed = True
        count = len(self._ops)

        def apply_all(txn):
            results = []
            for number, op in enumerate(self._ops, 1):
                try:
                    results.append(op.apply(txn))
                except QenError as error:
                    raise _Refused(number, error) from None
            return results
        try:
            results = self.engine.store.write(apply_all)
        except _Refused as refused:
            return False, f"Batch write {refused.number} of {count} failed: {refused.error.message}"
        for op, result in zip(self._ops, results):
            op.done(result)
        return True, f"Committed {count} writes"
