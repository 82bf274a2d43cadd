"""The engine classes a service serves, named by an import path.

`--classes MODULE:NAME` names either a dict {collection name: document class} or a
callable that takes the store URL and returns one. All the classes must be stored in
one engine (their `_engine`): the service checks, seeds, resets and closes that
engine. The default, `qen_service.classes:sample_classes`, is the stand-in engine's
sample classes (`order`, `customer`).
"""

import importlib

from qen_engine.samples import make_sample_engine

SAMPLE_CLASSES = "qen_service.classes:sample_classes"
MEMORY = "memory:"                # a store of one process's own


def sample_classes(store):
    """The sample classes bound to a new engine on `store`; the store is left as it is."""
    return make_sample_engine("sample", store=store, seed=False).classes


def load_classes(target, store):
    """{collection name: class} named by `target` ("MODULE:NAME"), for `store`."""
    module_name, colon, name = target.partition(":")
    if not (colon and module_name and name):
        raise ValueError(f"--classes takes MODULE:NAME, got {target!r}")
    value = getattr(importlib.import_module(module_name), name)
    classes = value(store) if callable(value) else value
    if not (isinstance(classes, dict) and classes
            and all(isinstance(key, str) and isinstance(cls, type)
                    for key, cls in classes.items())):
        raise ValueError(f"{target} gives no dict of collection name to document class")
    engine_of(classes)
    return dict(classes)


def engine_of(classes):
    """The one engine that stores every class of `classes`."""
    engines = {id(cls._engine): cls._engine for cls in classes.values()}
    if len(engines) != 1:
        raise ValueError("the served classes must all be stored in one engine")
    return next(iter(engines.values()))


def open_classes(target, store, prepare=False, reset=False):
    """{collection name: class} named by `target`, on `store`. With `prepare`, the sample
    classes seed the sample data into an empty store; `reset` empties the store first."""
    if target == SAMPLE_CLASSES:
        return make_sample_engine("sample", store=store, seed=prepare, reset=reset).classes
    classes = load_classes(target, store)
    if reset:
        engine_of(classes).reset()
    return classes
