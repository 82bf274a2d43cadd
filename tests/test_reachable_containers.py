"""Every operation against Python code that reaches for containers.

gc.get_referrers() hands Python code every list, tuple and dict alive, the
ones the native code makes for itself included. Here every step the facade
hands to Python code (each engine method, each message record, the
functions the wrappers wrap, Permgate's transport and response) ends by
walking the referrers of what it was given and of what it gives back (with
what the steps before it in the same call were given), reading each list,
tuple and dict it finds in full, and emptying the lists and dicts that did
not exist when the call began: the facade's own among them, never the
caller's input nor anything the test holds. Each call must end normally,
with an answer or an ordinary exception: never a crash, a sanitizer report
or a SystemError.
"""

import contextlib
import functools
import gc
import inspect
import json
import types

import pytest

import fake_engine
from qen_api import message
from rest_loader import import_rest_with
from world import CASES, build_world


class Reacher:
    """The hostile step: called with a step's arguments and result while a
    call runs under `during()`. It empties what it finds at the step
    numbered `empty_at` only (counting from 1), at every step for 0, or
    never for None: emptying a list at its first chance would leave nothing
    for a later step to take away.

    Everything the collector tracks when the call begins is frozen
    (gc.freeze()), and get_referrers() does not look among frozen objects:
    the test's own containers, the caller's input, module and class dicts
    stay out of reach, and each step looks only among what the call made."""

    HISTORY = 8  # objects of earlier steps walked again with the current ones

    def __init__(self):
        self.active = False
        self.history = []
        self.empty_at = None
        self.steps = self.emptied = 0

    @contextlib.contextmanager
    def during(self, empty_at):
        self.history, self.empty_at, self.steps, self.emptied = [], empty_at, 0, 0
        gc.freeze()
        self.active = True
        try:
            yield self
        finally:
            self.active = False
            self.history = []
            gc.unfreeze()

    def __call__(self, arguments, result):
        if not self.active:
            return
        self.active = False  # what it runs itself is not a step
        try:
            self.steps += 1
            empties = self.empty_at == 0 or self.empty_at == self.steps
            self.history = [*self.history[-self.HISTORY:], *arguments, result]
            own = (self.history, arguments)
            for found in gc.get_referrers(*self.history):
                kind = type(found)
                if kind not in (list, tuple, dict) or any(found is o for o in own):
                    continue
                dict(found) if kind is dict else list(found)
                if empties and kind is not tuple:
                    found.clear()
                    self.emptied += 1
        finally:
            self.active = True


REACHER = Reacher()


def reached(step):
    """`step` (a function) as a step: REACHER runs as it returns or raises."""
    @functools.wraps(step)
    def run(*args, **kwargs):
        try:
            result = step(*args, **kwargs)
        except BaseException as error:
            REACHER((*args, *kwargs.values()), error)
            raise
        REACHER((*args, *kwargs.values()), result)
        return result
    return run


def reaching_messages():
    """qen_api.message with every method of its records a step."""
    module = types.ModuleType("qen_api.message")
    for name in ("QenErrorMessage", "QenCollectionDeleteMsg", "QenDocumentDeleteMsg"):
        record = getattr(message, name)
        namespace = {"__init__": reached(record.__init__),
                     "get_display_data": reached(record.get_display_data),
                     "from_display": classmethod(reached(record.from_display.__func__))}
        setattr(module, name, type(name, (record,), namespace))
    return module


@pytest.fixture(scope="module")
def engine():
    fake = fake_engine.build()
    fake.HOOK = REACHER
    return fake


@pytest.fixture(scope="module")
def hostile(engine):
    return import_rest_with(engine, reaching_messages())


@pytest.fixture
def world(engine):
    world = build_world(engine)
    world.reset = engine.LOG.clear
    world.reset()
    engine.Batch.commit_result = (True, "committed")
    yield world
    world.reset()


def ends_normally(call, empty_at):
    """What `call()` ended with: its answer, or the class of the ordinary
    exception it raised."""
    with REACHER.during(empty_at):
        try:
            return call()
        except SystemError:
            raise
        except Exception as error:
            return type(error)


def every_way(call, reset=lambda: None):
    """What `call()` ends with when nothing is emptied, when the steps empty
    what they find at every step, and at each single step in turn."""
    answers = [ends_normally(call, None)]
    steps = REACHER.steps
    for empty_at in range(steps + 1):
        reset()
        answers.append(ends_normally(call, empty_at))
    return answers


def is_answer(found, sizes=(2, 3)):
    return isinstance(found, type) or type(found) is tuple and len(found) in sizes


@pytest.mark.parametrize("case", sorted(CASES))
def test_public_operations(hostile, world, case):
    _, call = CASES[case]
    answers = every_way(lambda: call(hostile.RestApi, world), world.reset)
    assert all(is_answer(found) for found in answers)


# ---- the private operations, and paths that are not str -----------------


class Path:
    """A path that is not a str: split by its own (stepping) method."""

    def __init__(self, text):
        self.text = text

    @reached
    def split(self, sep, *limit):
        return [Piece(p) for p in self.text.split(sep, *limit)]

    @reached
    def __contains__(self, text):
        return text in self.text

    def __radd__(self, other):
        return other + self.text


class Piece(str):
    """A piece of such a path, tested and compared through its own methods."""

    __eq__ = reached(str.__eq__)
    __hash__ = str.__hash__
    __bool__ = reached(lambda self: len(self) > 0)
    startswith = reached(str.startswith)
    isdigit = reached(str.isdigit)


PRIVATE = {
    "parse_catalog": lambda api, w: api._parse_catalog(w.catalog_text),
    "path": lambda api, w: api._get_document_from_path(w.Order, w.field_path, w.acl),
    "path not str, fields": lambda api, w: api._get_document_from_path(
        w.Order, Path("/number/7/_x/1/status/new/extra"), w.acl),
    "path not str, id": lambda api, w: api._get_document_from_path(
        w.Order, Path("/_id/7"), w.acl),
    "action path": lambda api, w: api._get_method_from_path(w.doc, w.line_path, w.acl),
    "action path not str": lambda api, w: api._get_method_from_path(
        w.doc, Path("lines/k2/approve"), w.acl),
    "action path not str, by position": lambda api, w: api._get_method_from_path(
        w.doc, Path("lines/1/approve"), w.acl),
    "action on a document, paths not str": lambda api, w: api.action_post(
        w.Order, w.content, Path("/_id/7"), Path("lines/k1/approve"), acl=w.acl),
}


@pytest.mark.parametrize("case", PRIVATE)
def test_private_operations_and_paths_not_str(hostile, world, case):
    every_way(lambda: PRIVATE[case](hostile.RestApi, world), world.reset)


# ---- the wrappers --------------------------------------------------------


class Param:
    """A parameter whose `kind` and `name` are steps."""

    def __init__(self, name):
        self._name = name

    kind = property(reached(lambda self: inspect.Parameter.POSITIONAL_OR_KEYWORD))
    name = property(reached(lambda self: self._name))


class Params:
    """A `parameters` mapping whose values() is a new list of its own."""

    def __init__(self, names):
        self.names = names

    @reached
    def values(self):
        return [Param(name) for name in self.names]


class ParamsSignature(inspect.Signature):
    def __init__(self, names):
        super().__init__()
        self._params = Params(names)

    @property
    def parameters(self):
        return self._params


def wrapped(engine, outcome):
    """A function with an `acl` parameter, which answers or raises as told."""
    @reached
    def operation(*args, **kwargs):
        if outcome == "answers":
            return [args, kwargs]
        raise {"value error": ValueError, "engine error": engine.NotFoundError,
               "other error": KeyError}[outcome]("from the operation")
    operation.__signature__ = ParamsSignature(["cls", "payload", "acl", "rest"])
    return operation


@pytest.mark.parametrize("acl", ["keyword", "position", "empty", "none"])
@pytest.mark.parametrize("outcome", ["answers", "value error", "engine error", "other error"])
def test_wrappers(hostile, engine, outcome, acl):
    acls = {"keyword": fake_engine.Acl(["*"]), "position": fake_engine.Acl(["*"]),
            "empty": fake_engine.Acl([]), "none": None}

    def call():
        func = hostile.error_handle(hostile.auth_required(wrapped(engine, outcome)))
        payload = {"a": [1]}
        if acl == "position":
            return func("cls", payload, acls[acl], "rest")
        return func("cls", payload, acl=acls[acl])
    every_way(call)


# ---- Permgate ------------------------------------------------------------


class Root(str):
    """An API root whose `endswith` and `+` are steps."""

    endswith = reached(str.endswith)
    __add__ = reached(lambda self, other: Root(str.__add__(self, other)))


class ReachingResponse:
    """A response read in full, its three members steps."""

    def __init__(self, status_code, body):
        self._status_code, self._body = status_code, body

    status_code = property(reached(lambda self: self._status_code))
    content = property(reached(lambda self: self._body))
    json = reached(lambda self: json.loads(self._body))


ANSWERS = {
    "ok": (200, b'{"id": "a1", "acl": ["order.read"]}'),
    "other id": (200, b'{"id": "b2"}'),
    "refused": (403, b'{"message": "revoked"}'),
    "failed": (500, b'["no message"]'),
    "not json": (502, b"<html>down</html>"),
}


@pytest.mark.parametrize("answer", ANSWERS)
@pytest.mark.parametrize("api_id", ["", "a1"])
def test_permgate(monkeypatch, answer, api_id):
    """Construction and lookup, the exchange itself a step (the transport's
    post answers without a service)."""
    from qen_api import _transport
    from qen_api.permgate import Permgate

    @reached
    def post(transport, url, json):
        return ReachingResponse(*ANSWERS[answer])
    monkeypatch.setattr(_transport.Transport, "post", post)
    answers = every_way(
        lambda: Permgate(Root("http://127.0.0.1:9/api/"), "app").get_api_acl("key", api_id))
    assert all(is_answer(found, (2,)) for found in answers)


# ---- the engine does reach what the facade makes -------------------------


def test_the_facade_own_containers_are_reached(hostile, world):
    """collection_post keeps what each save returns in a list of its own:
    emptied at a display, it ends the walk early, and the answer holds only
    the displays made."""
    documents = [{"number": str(n)} for n in range(3)]
    answers = every_way(
        lambda: hostile.RestApi.collection_post(world.Order, documents, acl=world.acl),
        world.reset)
    assert all(is_answer(found) for found in answers)
    assert {len(found[0]) for found in answers if found[1] == 200} == {1, 2, 3}
