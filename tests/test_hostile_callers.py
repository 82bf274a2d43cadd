"""Hostile and concurrent callers: engine lookups, errors, keyword names and
wrapped callables that run Python code at the worst moment.

Each case must end normally, with what a plain Python version of the same
behaviour gives; the Python versions of the two wrappers are below.
"""

import collections
import contextlib
import copy
import functools
import gc
import inspect
import json
import os
import pickle
import resource
import subprocess
import sys
import threading
import time
import traceback
import types
import weakref

import pytest

import fake_engine
from fake_engine import Acl
from rest_loader import import_rest_with

ACL = Acl(["*"])


# ---- the two wrappers written in Python ---------------------------------


def py_wrappers(rest, fake):
    """error_handle and auth_required as plain Python, on the same records."""
    caught = (ValueError, TypeError, RuntimeError, fake.QenError)

    def error_handle(func):
        @functools.wraps(func)
        def handled_error(*args, **kwargs):
            try:
                return func(*args, **kwargs)
            except caught as e:
                stored = e.args
                message = None if isinstance(stored, tuple) and not stored else stored[0]
                trace = traceback.format_exc()[:1024]
                record = rest.QenErrorMessage(type=type(e).__name__, message=message, trace=trace)
                if isinstance(e, fake.QenError):
                    return record.get_display_data(), e.status_code
                return record.get_display_data(), 400
        return handled_error

    def auth_required(func):
        @functools.wraps(func)
        def need_auth(*args, **kwargs):
            acl = kwargs.get("acl")
            if acl is not None and not acl.content:
                raise fake.AuthorizationError("User has empty ACL")
            return func(*args, **kwargs)
        return need_auth

    return error_handle, auth_required


@pytest.fixture(scope="module")
def py(rest, fake):
    error_handle, auth_required = py_wrappers(rest, fake)
    return types.SimpleNamespace(error_handle=error_handle, auth_required=auth_required)


@pytest.fixture
def fresh(fake):
    """A module of its own, for tests that change its functions."""
    return import_rest_with(fake)


def outcome(call):
    """What a call ends with, comparable between two implementations: the
    value, an error pair (its trace reduced to the last line), or the error
    raised."""
    try:
        result = call()
    except Exception as e:
        return ("raised", type(e).__name__, str(e))
    if isinstance(result, tuple) and len(result) == 2 and isinstance(result[0], dict) \
            and "trace" in result[0]:
        body = dict(result[0])
        body["trace"] = body["trace"].rstrip().rsplit("\n", 1)[-1]
        return ("pair", body, result[1])
    return ("returned", result)


# ---- an engine whose method lookups run Python code ---------------------


class Engine:
    hook = staticmethod(lambda: None)
    spreads: list = []


class Hooked:
    """A method whose lookup runs `Engine.hook` first, as a property that
    does I/O would; each call records the keywords spread into it (those
    not starting with "_")."""

    def __init__(self, answer):
        self.answer = answer

    def __set_name__(self, owner, name):
        self.name = name

    def __get__(self, obj, cls=None):
        Engine.hook()
        receiver = cls if obj is None else obj

        def method(*args, **kwargs):
            Engine.spreads.append({k: v for k, v in kwargs.items() if not k.startswith("_")})
            return self.answer(receiver)
        return method


class Doc:
    _engine = "engine"
    _key_fields = ()
    from_display = Hooked(lambda cls: cls())
    objects = Hooked(lambda cls: [cls()])
    update = Hooked(lambda doc: doc)

    @classmethod
    def load(cls, *ids, _acl=None, **fields):
        return cls()

    def save(self, batch=None, acl=None):
        return self

    def get_id(self):
        return "7"

    def get_display_data(self, lazy=True, catalog=None, show_hidden=False):
        return {"catalog": catalog}


@pytest.fixture
def engine(log):
    Engine.hook = staticmethod(lambda: None)
    Engine.spreads = []
    yield Engine
    Engine.hook = staticmethod(lambda: None)
    Engine.spreads = []


def line(op, content):
    return [{"name": "Doc", "id": "7", "op": op, "content": content}]


# Every operation that spreads a caller's mapping into an engine call: the
# facade call, and the engine call written in Python.
SPREADS = {
    "document_patch": (lambda api, m: api.document_patch(Doc, m, None, "/_id/7", acl=ACL),
                       lambda m: Doc().update(_acl=ACL, **m)),
    "document_put": (lambda api, m: api.document_put(Doc, m, "/_id/7", acl=ACL),
                     lambda m: Doc.from_display(**m)),
    "collection_post": (lambda api, m: api.collection_post(Doc, [m], acl=ACL),
                        lambda m: Doc.from_display(**m)),
    "collection_get": (lambda api, m: api.collection_get(Doc, m, acl=ACL),
                       lambda m: Doc.objects(_acl=ACL, _limit=50, _id_only=False, **m)),
    "root_post insert": (lambda api, m: api.root_post({"Doc": Doc}, line("I", m), acl=ACL),
                         lambda m: Doc.from_display(**m)),
    "root_post update": (lambda api, m: api.root_post({"Doc": Doc}, line("U", m), acl=ACL),
                         lambda m: Doc().update(_batch=None, _acl=ACL, **m)),
}


def fresh_values():
    """A mapping whose values nothing else refers to."""
    return {"a": ["".join(["o", "ne"])], "b": ["".join(["x", "y"])]}


def rebind(m):
    for key in list(m):
        m[key] = "".join(["new-", key])


def add(m):
    m["c"] = "".join(["added"])


@pytest.mark.parametrize("mutate", [dict.clear, rebind, add], ids=["empties", "rebinds", "adds"])
@pytest.mark.parametrize("op", SPREADS)
def test_lookup_that_changes_the_mapping(api, engine, op, mutate):
    """The engine receives the mapping as the method lookup left it."""
    facade, plain = SPREADS[op]
    payload = fresh_values()
    engine.hook = staticmethod(lambda: mutate(payload))
    assert facade(api, payload)[1] == 200
    expected = fresh_values()
    engine.hook = staticmethod(lambda: mutate(expected))
    plain(expected)
    ours, theirs = engine.spreads
    assert ours == theirs


NOT_SPREADABLE = {
    "a list": lambda: [1],
    "a number": lambda: 5,
    "a key that is no text": lambda: {1: "x"},
    "a key given twice": lambda: {"_acl": 1},
    "a mapping that is no dict": lambda: types.MappingProxyType({"_acl": 1, "a": 2}),
}


# (collection_get takes anything but a dict as a search of its own.)
@pytest.mark.parametrize("op, spread", [
    (op, spread) for op in ["document_patch", "document_put", "root_post update"]
    for spread in NOT_SPREADABLE] + [
    ("collection_get", spread) for spread in list(NOT_SPREADABLE)[2:4]])
def test_spreading_what_python_refuses(api, engine, op, spread):
    """A payload that Python's `**` refuses (or takes) is refused (or taken)
    the same way, with the running interpreter's own words."""
    facade, plain = SPREADS[op]
    theirs = outcome(lambda: plain(NOT_SPREADABLE[spread]()))
    ours = outcome(lambda: facade(api, NOT_SPREADABLE[spread]()))
    if theirs[0] == "raised":
        assert ours[0] == "pair" and (ours[1]["type"], ours[1]["message"]) == theirs[1:]
        assert "native helpers" not in ours[1]["trace"]
    else:
        assert ours[0] == "returned" and ours[1][1] == 200


def test_spread_of_a_mapping_keeps_the_engines_trace(api, engine):
    """A mapping that is not a dict is spread by Python code: an error of the
    engine method reads in the answer's trace as raised from our call, with
    no frame of that code."""
    class Refusing(Doc):
        update = Hooked(lambda doc: int("x"))

    body, status = api.document_patch(Refusing, types.MappingProxyType({"a": 1}), None,
                                      "/_id/7", acl=ACL)
    assert (body["type"], status) == ("ValueError", 400)
    frames = [line for line in body["trace"].splitlines() if line.startswith("  File ")]
    assert frames and all(__file__ in line for line in frames), body["trace"]


@pytest.mark.parametrize("op", SPREADS)
def test_lookup_that_yields_while_another_thread_rebinds(api, engine, op):
    """A lookup that lets other threads run (sleep(0), as I/O would) while
    one of them rebinds the shared payload's values: every answer is 200."""
    facade, _ = SPREADS[op]
    payload = {"a": [-1], "b": [-1]}
    engine.hook = staticmethod(lambda: time.sleep(0))
    stop = threading.Event()

    def rebinder():
        # Values of changing kinds, so that a value received after it was
        # freed shows up as another kind (or as a crash).
        n = 0
        while not stop.is_set():
            payload["a"] = [n] if n % 2 else {n: n}
            payload["b"] = (n, n) if n % 2 else str(n)
            n += 1

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    thread = threading.Thread(target=rebinder)
    thread.start()
    try:
        statuses = [facade(api, payload)[1] for _ in range(500)]
    finally:
        stop.set()
        thread.join()
        sys.setswitchinterval(interval)
    assert statuses == [200] * 500
    kinds = {type(s["a"]).__name__ + "," + type(s["b"]).__name__ for s in engine.spreads}
    assert kinds <= {"list,list", "list,tuple", "dict,str", "list,str", "dict,tuple",
                     "dict,list"}


# ---- errors that change themselves while being reported -----------------


class RebindsInStr(ValueError):
    def __str__(self):
        self.args = ("other",)
        return "rebound"


class RebindsInRepr(ValueError):
    def __repr__(self):
        self.args = ("other",)
        return "rebound"


class ArgsFromProperty(ValueError):
    @property
    def args(self):
        return ["from the property"]


class ArgsNotSubscriptable(ValueError):
    @property
    def args(self):
        return 42


class ArgsEmptyList(ValueError):
    @property
    def args(self):
        return []


@pytest.mark.parametrize("make", [
    lambda: RebindsInStr(["".join(["first"])]),
    lambda: RebindsInRepr(["".join(["first"])]),
    lambda: ArgsFromProperty("stored"),
    lambda: ArgsNotSubscriptable("stored"),
    lambda: ArgsEmptyList("stored"),
    lambda: ValueError(b"bytes", 2),
    lambda: TypeError(None),
    lambda: RuntimeError(),
], ids=["str rebinds args", "repr rebinds args", "args overridden", "args not subscriptable",
        "args an empty list", "args of bytes", "args of None", "no args"])
def test_error_whose_arguments_change_or_are_not_text(rest, py, make):
    def failing():
        raise make()
    for _ in range(3):  # a freed message would show up on a later round
        assert outcome(rest.error_handle(failing)) == outcome(py.error_handle(failing))


# ---- recursion through chains of wrappers -------------------------------


def chain(decorator, depth):
    func = lambda: "end"  # noqa: E731
    # Carried up the chain by functools.wraps: reading the signature (as
    # auth_required does) stops at the first level instead of the last.
    func.__signature__ = inspect.signature(func)
    for _ in range(depth):
        func = decorator(func)
    return func


@contextlib.contextmanager
def lost_errors():
    """Counts the errors the interpreter writes off as unraisable ("Exception
    ignored ...") while the block runs, by message. The hook is a builtin
    that only keeps them: near the end of the stack, Python code or
    formatting the error would fail in turn."""
    kept, lost = [], collections.Counter()
    saved = sys.unraisablehook
    sys.unraisablehook = kept.append
    try:
        yield lost
    finally:
        sys.unraisablehook = saved
        lost.update(unraisable.err_msg for unraisable in kept)
        kept.clear()


def ending(result):
    """An outcome reduced to how it ended: an error pair's type and status."""
    return (result[0], result[1]["type"], result[2]) if result[0] == "pair" else result


def test_chain_of_wrappers_is_called_and_freed(rest, py):
    """Too deep to call: our wrappers recurse in C, so the chain must end in
    a RecursionError answered as Python's error_handle answers one, and no
    error is written off on the way down or up (3.14 guards the C stack
    itself, and a check that runs out of it is reported as unraisable, not
    raised). Freeing the chain does not exhaust the C stack."""
    ours = chain(rest.error_handle, 100_000)
    theirs = chain(py.error_handle, 100_000)
    # Only our chain's losses count: on 3.15 Python's own chain goes down to
    # the C stack's end, where a Python gc callback (one a test library
    # installed) cannot even be called and is written off.
    with lost_errors() as lost:
        got = outcome(ours)
    expected = outcome(theirs)
    assert ending(got) == ("pair", "RecursionError", 400)
    assert lost == {}
    # Python's chain ends the same way where the interpreter limits the depth
    # of its calls; 3.15 does not count calls made through f(*args, **kwargs)
    # against the recursion limit, and that chain simply returns.
    assert ending(expected) in [("pair", "RecursionError", 400), ("returned", "end")]
    del ours, theirs
    gc.collect()
    # Deep enough for every interpreter's guard: 3.14 counts no native
    # levels, only the C stack they use.
    with lost_errors() as lost, pytest.raises(RecursionError):
        chain(rest.auth_required, 100_000)()
    assert lost == {}
    assert outcome(chain(py.auth_required, 100_000))[:2] in [("raised", "RecursionError"),
                                                              ("returned", "end")]


# ---- the wrappers as methods --------------------------------------------


def service(error_handle, auth_required):
    """A class with each wrapper on an instance, static and class method, in
    both orders where Python allows them."""
    class Svc:
        @error_handle
        def handled(self, x, acl=None):
            return ("instance", type(self).__name__, x)

        @auth_required
        def guarded(self, x, acl=None):
            return ("instance", type(self).__name__, x)

        @staticmethod
        @error_handle
        def static_handled(x, acl=None):
            return ("static", x)

        @staticmethod
        @auth_required
        def static_guarded(x, acl=None):
            return ("static", x)

        @classmethod
        @error_handle
        def class_handled(cls, x, acl=None):
            return ("class", cls.__name__, x)

        @classmethod
        @auth_required
        def class_guarded(cls, x, acl=None):
            return ("class", cls.__name__, x)

        @error_handle
        @staticmethod
        def around_static(x, acl=None):
            return ("around static", type(x).__name__, acl)

        @error_handle
        @classmethod
        def around_class(cls, x, acl=None):
            return ("around class", x)

    return Svc


@pytest.mark.parametrize("name", ["handled", "guarded", "static_handled", "static_guarded",
                                  "class_handled", "class_guarded", "around_static",
                                  "around_class"])
def test_wrappers_bind_as_python_functions(rest, py, name):
    ours = service(rest.error_handle, rest.auth_required)
    theirs = service(py.error_handle, py.auth_required)
    calls = [
        lambda svc: getattr(svc(), name)(1),
        lambda svc: getattr(svc, name)(1) if "static" in name or "class" in name
        else getattr(svc, name)(svc(), 1),
        lambda svc: getattr(svc(), name)(),
        lambda svc: getattr(svc(), name)(1, acl=Acl(["x"])),
        lambda svc: getattr(svc(), name)(1, acl=Acl([])),
        lambda svc: getattr(type("Sub", (svc,), {}), name)(1) if "class" in name else None,
    ]
    for call in calls:
        assert outcome(lambda: call(ours)) == outcome(lambda: call(theirs))


def test_restapi_binds_the_class_once(api, fake):
    class Sub(api):
        pass
    Order = fake.doc_class("Order", load=None)
    for cls in (api, Sub):
        bound = cls.document_get
        assert bound.__self__ is cls and bound.__func__ is cls.__dict__.get(
            "document_get", api.__dict__["document_get"]).__func__
        body, status = bound(Order, "/_id/1", acl=ACL)
        assert (status, body["message"]) == (404, "Cannot find the document Order//_id/1")


def test_restapi_binding_is_reused_only_when_nobody_can_tell(api, fake):
    """`RestApi.op` may hand out again a bound method that only the function
    still holds; one held elsewhere, or watched by a weak reference, never."""
    Order = fake.doc_class("Order", load=None)
    held = api.document_get
    again = api.document_get
    assert again is not held and again == held
    assert (held.__self__, held.__func__) == (api, api.__dict__["document_get"].__func__)
    del held, again

    seen = []
    watched = api.document_get
    ref = weakref.ref(watched, seen.append)
    del watched
    fresh = api.document_get  # the watched one is not handed out again...
    assert ref() is not fresh
    del fresh
    gc.collect()
    assert ref() is None and len(seen) == 1  # ...and is let go
    assert api.document_get(Order, "/_id/1", acl=ACL)[1] == 404

    class Sub(api):
        pass
    bound = Sub.document_get
    assert bound.__self__ is Sub and bound is not Sub.document_get


# ---- function attributes as a Python function has them ------------------


def test_deleting_an_unset_signature(rest, api):
    def plain(func):
        pass
    ours = [rest.error_handle, api.__dict__["document_get"].__func__,
            inspect.unwrap(api.document_get)]
    for func in [plain] + ours:
        with pytest.raises(AttributeError):
            del func.__signature__
        func.__signature__ = inspect.Signature()
        assert str(inspect.signature(func)) == "()"
        del func.__signature__
        with pytest.raises(AttributeError):
            del func.__signature__
    assert str(inspect.signature(rest.error_handle)) == "(func)"


class ReplacesDict(str):
    """A `__dict__` key whose comparison replaces the dict it is in."""

    owner = None

    def __eq__(self, other):
        ReplacesDict.owner.__dict__ = {}
        gc.collect()
        return False

    __hash__ = str.__hash__


@pytest.mark.parametrize("action, expected", [
    (lambda f: setattr(f, "__signature__", inspect.Signature()), ("returned", None)),
    (lambda f: delattr(f, "__signature__"), ("raised", "AttributeError")),
    (lambda f: str(inspect.signature(f)), ("returned", "(func)")),
], ids=["set", "delete", "read"])
def test_signature_beside_a_key_that_replaces_the_dict(fresh, action, expected):
    """`__signature__` is kept in `__dict__`, which a key's comparison may
    replace while it is searched: the search ends in the dict it started in,
    and the function goes on with the new one. (Not compared with a Python
    function: 3.11 does not hold the dict it stores an attribute into, and
    crashes on the same key.)"""
    func = fresh.error_handle
    ReplacesDict.owner = func
    try:
        for _ in range(3):
            func.__dict__ = {ReplacesDict("__signature__"): 1,
                             **{str(i): [i] for i in range(20)}}
            assert outcome(lambda: action(func))[:2] == expected
            assert func.__dict__ == {}
    finally:
        ReplacesDict.owner = None
        func.__dict__ = {}


def test_defaults_are_writable(fresh, py):
    def error_handle(func):
        return func
    ours = fresh.error_handle
    assert ours.__defaults__ is error_handle.__defaults__ is None
    for value in [(), None, [print], "x", (print,), (len, print)]:
        expected = outcome(lambda: setattr(error_handle, "__defaults__", value))
        assert outcome(lambda: setattr(ours, "__defaults__", value)) == expected
        assert ours.__defaults__ == error_handle.__defaults__
        if not isinstance(value, tuple) or len(value) < 2:
            # (With more defaults than parameters, inspect shows the first
            # ones for a Python function, though binding takes the last.)
            assert str(inspect.signature(ours)) == str(inspect.signature(error_handle))
        bound = outcome(error_handle)
        got = outcome(ours)
        if bound[0] == "returned":  # binding took the same default
            assert got[0] == "returned" and got[1].__wrapped__ is bound[1]
        else:
            assert got[:2] == bound[:2]
    del ours.__defaults__, error_handle.__defaults__
    assert ours.__defaults__ is error_handle.__defaults__ is None


def test_operation_uses_replaced_defaults(fresh, fake):
    Order = fake.doc_class("Order", load=fake.document(display=None))
    op = inspect.unwrap(fresh.RestApi.document_get)
    assert op.__defaults__ == (None, None, True, False)
    op.__defaults__ = (None, '{"a": 1}', False, True)
    fake.LOG.clear()
    fresh.RestApi.document_get(Order, "/_id/1")
    display = [c for c in fake.LOG if c.name == "get_display_data"]
    assert display[-1].kw == {"lazy": False, "catalog": {"a": 1}, "show_hidden": True}


@pytest.mark.parametrize("call", [
    lambda op, api, Order: op(api, Order, "/_id/1"),
    lambda op, api, Order: op(api, Order, doc_path="/_id/1"),
], ids=["positional", "keyword"])
def test_more_defaults_than_parameters(fresh, fake, call):
    """A Python function binds the last of its defaults when it has more
    than parameters, however many."""
    op = inspect.unwrap(fresh.RestApi.document_get)
    original = op.__defaults__
    Order = fake.doc_class("Order", load=lambda cls, *args, **kwargs: cls())
    try:
        op.__defaults__ = tuple(range(1000)) + (ACL, None, "lazy", "hidden")
        fake.LOG.clear()
        assert call(op, fresh.RestApi, Order)[1] == 200
        load, display = fake.LOG
        assert load.kw == {"_acl": ACL}
        assert display.kw == {"lazy": "lazy", "catalog": None, "show_hidden": "hidden"}
    finally:
        op.__defaults__ = original


def test_default_dropped_while_in_use(fresh):
    """A default whose only holder is __defaults__, replaced while the
    function still uses the value."""
    class Sneaky:
        def __call__(self, acl=None):
            return "ran"

        @property
        def __signature__(self):
            fresh.auth_required.__defaults__ = None
            return inspect.Signature()

    fresh.auth_required.__defaults__ = (Sneaky(),)
    wrapped = fresh.auth_required()
    assert type(wrapped.__wrapped__) is Sneaky and wrapped(acl=ACL) == "ran"
    assert fresh.auth_required.__defaults__ is None


def test_refused_call_that_binds_when_bound_again(fresh, fake):
    """A refused call is bound again by the interpreter, for its own error
    text. A keyword that matches no parameter the first time and one the
    second: the body runs with what the interpreter bound."""
    op = inspect.unwrap(fresh.RestApi.document_get)

    class Late(str):
        compared = 0

        def __eq__(self, other):
            Late.compared += 1
            return Late.compared > 7 and str.__eq__(self, other)  # 7 parameters

        __hash__ = str.__hash__

    Order = fake.doc_class("Order", load=lambda cls, *args, **kwargs: cls())
    fake.LOG.clear()
    assert op(fresh.RestApi, Order, "/_id/1", **{Late("acl"): ACL})[1] == 200
    assert fake.LOG[0].kw == {"_acl": ACL}


def test_defaults_replaced_while_binding(fresh, fake):
    """A keyword whose comparison replaces __defaults__ while the call binds:
    as for a Python function, the values filled in come from the new tuple,
    and they stay alive when the operation replaces its defaults again."""
    op = inspect.unwrap(fresh.RestApi.document_get)
    original = op.__defaults__

    class Lazy:
        pass

    class Key(str):
        def __eq__(self, other):
            op.__defaults__ = (None, None, Lazy(), False)  # only this tuple holds it
            return str.__eq__(self, other)

        __hash__ = str.__hash__

    def load(cls, *args, **kwargs):
        op.__defaults__ = original
        gc.collect()
        return cls()

    Order = fake.doc_class("Order", load=load)
    try:
        for _ in range(3):
            fake.LOG.clear()
            op(fresh.RestApi, Order, **{Key("doc_path"): "/_id/1"})
            display = [c for c in fake.LOG if c.name == "get_display_data"]
            assert type(display[-1].kw["lazy"]) is Lazy
    finally:
        op.__defaults__ = original


def plain_init(self, api_root="R", app_name="A", *, timeout=None):
    """Permgate.__init__'s parameters, and a use of `api_root` before `timeout`."""
    api_root.endswith("/")
    return timeout


@pytest.mark.parametrize("ours, how", [(True, "keyword"), (False, "keyword"), (True, "lookup")],
                         ids=["keyword", "keyword-python", "lookup"])
def test_kwdefaults_replaced_while_binding(monkeypatch, ours, how):
    """`__kwdefaults__` replaced while a call binds: by a keyword's
    comparison (the default then comes from the new dict, as for a Python
    function), or by a key of the dict itself whose comparison with the
    parameter's name runs during the lookup (only ours: the interpreter's
    own lookup does not hold the dict). The body drops the dict the value
    came from before it uses the value."""
    from qen_api.permgate import Permgate
    f = Permgate.__init__ if ours else plain_init
    original = {"timeout": None}
    ran = []

    class Timeout(float):
        pass

    class Key(str):
        def __eq__(self, other):
            ran.append("keyword")
            f.__kwdefaults__ = {"timeout": Timeout(1)}  # only this dict holds it
            return str.__eq__(self, other)

        __hash__ = str.__hash__

    class Collider:
        def __hash__(self):
            return hash("timeout")

        def __eq__(self, other):
            ran.append("lookup")
            f.__kwdefaults__ = original
            gc.collect()
            return False

    class Root(str):
        def endswith(self, *args):
            f.__kwdefaults__ = original
            gc.collect()
            return str.endswith(self, *args)

    monkeypatch.setattr(f, "__kwdefaults__", original)
    if how == "lookup":
        f.__kwdefaults__ = {Collider(): None, "timeout": Timeout(1)}
    gate = Permgate.__new__(Permgate)
    timeout = f(gate, **{Key("api_root"): Root("http://127.0.0.1/")})
    assert how in ran and type(gate.timeout if ours else timeout) is Timeout
    assert f.__kwdefaults__ is original


def test_keyword_that_matches_only_the_second_time(fresh, fake):
    """A refused call is bound again by the interpreter, to raise its own
    error. A keyword whose comparison answers "no" once and "yes" after binds
    the second time: the call then runs with what the interpreter bound, a
    valid binding of the call, or ends in the interpreter's TypeError; the
    key's comparisons may have dropped the defaults meanwhile."""
    op = inspect.unwrap(fresh.RestApi.document_get)
    original = op.__defaults__

    class Fickle(str):
        seen = 0

        def __eq__(self, other):
            Fickle.seen += 1
            op.__defaults__ = tuple(list(original))  # a new tuple, the old one dropped
            gc.collect()
            return Fickle.seen > 1 and str.__eq__(self, other)

        __hash__ = str.__hash__

    loaded = []
    Order = fake.doc_class("Order", load=lambda cls, *args, **kwargs: loaded.append(args) or cls())
    try:
        for _ in range(3):
            Fickle.seen = 0
            loaded.clear()
            result = outcome(lambda: op(fresh.RestApi, Order, **{Fickle("doc_path"): "/_id/1"}))
            assert (result[0], result[1][1], loaded) == ("returned", 200, [("1",)]) or \
                result[1] == "TypeError", result
    finally:
        op.__defaults__ = original


def test_defaults_replaced_when_a_kept_call_shape_lets_them_go(fresh, fake):
    """Each keyword call shape of an operation keeps the defaults it was
    bound with. A new shape replacing the oldest may drop the last holder of
    old defaults, whose `__del__` replaces __defaults__ again: the call under
    way still gets the values it was bound with."""
    op = inspect.unwrap(fresh.RestApi.document_get)
    original = op.__defaults__
    dropped = []

    class Dropper:
        def __del__(self):
            dropped.append(True)
            op.__defaults__ = (object(),)  # shorter than the binding assumed

    Order = fake.doc_class("Order", load=lambda cls, *args, **kwargs: cls())
    try:
        op.__defaults__ = (None, None, Dropper(), False)
        op(fresh.RestApi, Order, doc_path="/_id/1")  # the shape keeps the Dropper
        fake.LOG.clear()
        op.__defaults__ = original
        # Three more shapes: the next one replaces the first.
        op(fresh.RestApi, Order, doc_path="/_id/1", acl=None)
        op(fresh.RestApi, Order, doc_path="/_id/1", catalog=None)
        op(fresh.RestApi, Order, doc_path="/_id/1", lazy=True)
        assert not dropped
        fake.LOG.clear()
        assert op(fresh.RestApi, Order, doc_path="/_id/1", show_hidden=True)[1] == 200
        assert dropped
        assert fake.LOG[-1].kw == {"lazy": True, "catalog": None, "show_hidden": True}
    finally:
        op.__defaults__ = original


class Holder:
    @classmethod
    def method(cls):
        pass


def test_copied_and_pickled_by_name():
    import json

    import qen_api.rest as real
    for func, plain in [(real.error_handle, json.dumps), (real.auth_required, json.loads)]:
        for clone in (copy.copy, copy.deepcopy,
                      lambda f: pickle.loads(pickle.dumps(f)),
                      lambda f: pickle.loads(pickle.dumps(f, protocol=0))):
            assert clone(func) is func and clone(plain) is plain
    # Inside a classmethod the qualified name finds a bound method: refused
    # for both, as Python refuses it.
    for func in (real.RestApi.__dict__["document_get"].__func__,
                 inspect.unwrap(real.RestApi.document_get), Holder.__dict__["method"].__func__):
        with pytest.raises(pickle.PicklingError):
            pickle.dumps(func)


def test_classmethod_reinitialised_in_place(fresh, fake, py):
    """The call through the class follows the classmethod's current callable,
    also when that callable replaces itself while it runs."""
    api = fresh.RestApi
    Order = fake.doc_class("Order", load=fake.document(display=None))
    method = api.__dict__["_parse_catalog"]
    method.__init__(lambda cls, catalog: {"replaced": catalog})
    assert api._parse_catalog("x") == {"replaced": "x"}
    fake.LOG.clear()
    assert api.document_get(Order, "/_id/1", catalog="x", acl=ACL)[1] == 200
    assert fake.LOG[-1].kw["catalog"] == {"replaced": "x"}

    def replaces_itself(cls, catalog):
        method.__init__(lambda cls, catalog: "second")
        raise ValueError("first")
    for error_handle in (fresh.error_handle, py.error_handle):
        method.__init__(error_handle(replaces_itself))
        body, status = api._parse_catalog("x")
        assert (body["message"], status) == ("first", 400)
        assert api._parse_catalog("x") == "second"
    method.__init__(fresh.error_handle(replaces_itself))
    assert api.document_get(Order, "/_id/1", catalog="x", acl=ACL)[1] == 200
    body, status = fake.LOG[-1].kw["catalog"]  # the inner call's error pair
    assert (body["message"], status) == ("first", 400)


@pytest.mark.parametrize("how", ["reinitialised", "subclass"])
def test_operations_calling_themselves_through_cls(fresh, fake, how):
    """An operation put in place of the private method it calls: the loop
    runs without Python frames between its rounds, and ends as Python's
    would, in RecursionError (a RuntimeError, so answered 400)."""
    api = fresh.RestApi
    Order = fake.doc_class("Order")
    operation = inspect.unwrap(api.document_get)
    if how == "reinitialised":
        api.__dict__["_get_document_from_path"].__init__(operation)
        looping = api
    else:
        looping = type("Looping", (api,), {"_get_document_from_path": classmethod(operation)})
    body, status = looping.document_get(Order, "/_id/1", acl=ACL)
    assert (body["type"], status) == ("RecursionError", 400)
    with pytest.raises(RecursionError):
        looping._get_document_from_path(Order, "/_id/1")
    assert looping._parse_catalog('{"a": 1}') == {"a": 1}  # still usable


# Run in a child whose limits are set before it starts (so that the main
# thread's stack really is as large as its RLIMIT_STACK says): a loop of
# operations through `cls`, and the same loop in plain Python.
LOOP_IN_A_CHILD = """
import inspect, json, resource, sys
stack, space = (int(a) for a in sys.argv[1:3])
assert resource.getrlimit(resource.RLIMIT_STACK)[0] == stack
import fake_engine
from rest_loader import import_rest_with
from test_hostile_callers import ACL, py_wrappers

fake = fake_engine.build()
rest = import_rest_with(fake)
Order = fake.doc_class("Order")
operation = inspect.unwrap(rest.RestApi.document_get)
ours = type("Looping", (rest.RestApi,), {"_get_document_from_path": classmethod(operation)})

error_handle, _ = py_wrappers(rest, fake)
def document_get(cls, doc_class, doc_path, acl=None):
    return cls._get_document_from_path(doc_class, doc_path, acl)
plain = type("Plain", (), {"document_get": classmethod(error_handle(document_get)),
                           "_get_document_from_path": classmethod(document_get)})
answers = [api.document_get(Order, "/_id/1", acl=ACL) for api in (ours, plain)]
print(json.dumps([[body["type"], status] for body, status in answers]))
"""

LIMITED = """
import os, resource, sys
stack, space = (int(a) for a in sys.argv[1:3])
try:
    resource.setrlimit(resource.RLIMIT_STACK, (stack, resource.getrlimit(resource.RLIMIT_STACK)[1]))
except (ValueError, OSError):
    sys.exit(77)
if space != resource.RLIM_INFINITY:
    resource.setrlimit(resource.RLIMIT_AS, (space, space))
os.execv(sys.executable, [sys.executable, "-c", sys.argv[3], *sys.argv[1:3]])
"""


@pytest.mark.parametrize("stack", [8 << 20, 64 << 30, -1], ids=["8MiB", "64GiB", "unlimited"])
def test_loop_through_cls_with_a_large_stack(stack):
    """With an unlimited or huge RLIMIT_STACK the reported stack reaches far
    below any memory there is; the loop must still end in RecursionError
    (answered 400), as the same loop in plain Python does, before it runs
    out of address space (capped at 1 GiB; ASan reserves terabytes for
    itself, so not under it)."""
    stack = resource.RLIM_INFINITY if stack < 0 else stack
    space = resource.RLIM_INFINITY if "libasan" in os.environ.get("LD_PRELOAD", "") else 1 << 30
    tests = os.path.dirname(__file__)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([tests, os.environ.get("PYTHONPATH", "")]))
    run = subprocess.run([sys.executable, "-c", LIMITED, str(stack), str(space), LOOP_IN_A_CHILD],
                         capture_output=True, text=True, env=env, timeout=300)
    if run.returncode == 77:
        pytest.skip("the hard RLIMIT_STACK is lower")
    assert run.returncode == 0, run.stderr[-2000:]
    assert json.loads(run.stdout) == [["RecursionError", 400]] * 2


def test_operation_run_while_restapi_is_built(fake, monkeypatch):
    """`functools.wraps`, replaced, sees each operation while the class is
    being built, and runs one: its calls through `cls` look names up as
    Python would, also those of operations the class does not have yet."""
    class Plain:
        @classmethod
        def _get_document_from_path(cls, *args):
            return None

    outcomes = []
    real_wraps = functools.wraps

    def wraps(func):
        if getattr(func, "__name__", None) == "document_put" and not outcomes:
            outcomes.append(outcome(lambda: func(Plain, fake.Document, {}, "/_id/1", True)))
        return real_wraps(func)

    monkeypatch.setattr(functools, "wraps", wraps)
    import_rest_with(fake)
    assert outcomes == [("raised", "AttributeError",
                         "type object 'Plain' has no attribute 'document_post'")]


class NoInstance(Exception):
    def __new__(cls, *args):
        return 5


@pytest.mark.parametrize("made", [
    lambda message: "not an error",  # TypeError, answered
    lambda message: KeyError,        # a class: raised as KeyError(), not answered
    lambda message: ValueError,      # a class: ValueError(), answered
    lambda message: NoInstance,      # a class that makes no instance: TypeError
], ids=["text", "uncaught-class", "caught-class", "class-without-instance"])
def test_engine_error_that_makes_no_error(rest, made):
    """An engine error "class" whose call gives no exception instance: the
    operation raises what Python's `raise NotFoundError(...)` raises."""
    engine = fake_engine.build()

    class NotFoundError:
        def __new__(cls, message):
            return made(message)
    engine.NotFoundError = NotFoundError
    ours = import_rest_with(engine)
    error_handle, _ = py_wrappers(ours, engine)
    Order = engine.doc_class("Order", load=None)

    @error_handle
    def plain():
        raise engine.NotFoundError("Cannot find the document Order//_id/1")
    assert outcome(lambda: ours.RestApi.document_get(Order, "/_id/1")) == outcome(plain)


# ---- where a plain Python version answers differently -------------------


class Path:
    """A document path that is not a str: split by its own method."""

    def __init__(self, pieces):
        self.pieces = pieces

    def split(self, sep):
        return list(self.pieces)


class AddedPath(Path):
    def __radd__(self, other):
        return other + "<path>"


class AnyCode:
    """An "op" equal to every code."""

    def __eq__(self, other):
        return True

    __hash__ = object.__hash__

    def __format__(self, format_spec):
        return "any"


class NeverEqual(str):
    def __eq__(self, other):
        return False

    __hash__ = str.__hash__


class OtherHash(str):
    def __hash__(self):
        return 0

    __eq__ = str.__eq__


def throw(error):
    raise error


class ArgsOverridden(ValueError):
    @property
    def args(self):
        return ("public",)


class NoUpdate:
    pass


class RaisingMapping:
    def __init__(self, events):
        self.events = events

    def keys(self):
        self.events.append("keys")
        return ["a"]

    def __getitem__(self, key):
        self.events.append("getitem")
        raise LookupError("refused")


class RestApi:
    """The parameter list of document_get in Python, for the interpreter's
    own binding errors (its qualified name is the same as ours)."""

    def document_get(cls, doc_class, doc_path, acl=None, catalog=None, lazy=True,
                     show_hidden=False):
        return "ran"


def differences(rest, fake, py):
    """(facade call, the same in plain Python) for each case."""
    api = rest.RestApi
    nameless = types.SimpleNamespace(__name__=5, load=lambda *a, **k: None)
    missing = fake.doc_class("Order", load=None)
    existing = fake.doc_class("Order", load=fake.document())

    def raised(error, *parts):
        @py.error_handle
        def plain():
            message = parts[0]
            for part in parts[1:]:
                message = message + part
            raise error(message)
        return plain

    plain_api = type("RestApi", (), {"document_get": classmethod(
        py.error_handle(py.auth_required(RestApi.document_get)))})

    events = {"ours": [], "theirs": []}

    class Recorded:
        @property
        def update(self):
            events[self.side].append("lookup")
            return lambda **kw: self

        def __init__(self, side):
            self.side = side

    def patch_plain(doc, payload):
        return py.error_handle(lambda: doc.update(_acl=ACL, **payload))

    no_content = [{"name": "Doc", "id": "7", "op": AnyCode()}]
    return {
        "not found, class name not text": (
            lambda: api.document_get(nameless, "/_id/7", acl=ACL),
            raised(fake.NotFoundError, "Cannot find the document ", 5, "/", "/_id/7")),
        "not found, path not text": (
            lambda: api.document_get(missing, Path(["_id", "7"]), acl=ACL),
            raised(fake.NotFoundError, "Cannot find the document ", "Order", "/", Path([]))),
        "not found, path adds itself": (
            lambda: api.document_get(missing, AddedPath(["_id", "7"]), acl=ACL),
            raised(fake.NotFoundError, "Cannot find the document ", "Order", "/",
                   AddedPath([]))),
        "invalid path not text": (
            lambda: api.document_get(missing, Path([]), acl=ACL),
            raised(ValueError, "Invalid document path ", Path([]))),
        "conflict, path not text": (
            lambda: api.document_post(existing, {"a": 1}, Path(["_id", "7"]), acl=ACL),
            raised(fake.ConflictError, "Document already exists ", "Order", "/", Path([]))),
        "put without create, path not text": (
            lambda: api.document_put(missing, {"a": 1}, Path(["_id", "7"]), acl=ACL),
            raised(ValueError, "Cannot find the document ", "Order", "/", Path([]),
                   ", set create=True if you need to create a new one")),
        "batch line without content names its own code": (
            lambda: api.root_post({"Doc": Doc}, no_content, acl=ACL),
            lambda: ("Wrong payload line format, need have content for operation "
                     + format(AnyCode(), ""), 400)),
        "message is args[0] as the error reads it": (
            rest.error_handle(lambda: throw(ArgsOverridden("stored"))),
            py.error_handle(lambda: throw(ArgsOverridden("stored")))),
        "acl keyword that does not equal acl": (
            lambda: api.document_get(missing, "/_id/7", **{NeverEqual("acl"): Acl([])}),
            lambda: plain_api.document_get(missing, "/_id/7", **{NeverEqual("acl"): Acl([])})),
        "acl keyword with another hash": (
            lambda: api.document_get(missing, "/_id/7", ACL, **{OtherHash("acl"): Acl([])}),
            lambda: plain_api.document_get(missing, "/_id/7", ACL,
                                           **{OtherHash("acl"): Acl([])})),
        "spread into a missing method": (
            lambda: api.document_patch(fake.doc_class("Order", load=NoUpdate()), [1], None,
                                       "/_id/7", acl=ACL),
            patch_plain(NoUpdate(), [1])),
        "spread of a mapping that refuses an item, after the lookup": (
            lambda: (outcome(lambda: api.document_patch(
                fake.doc_class("Order", load=Recorded("ours")), RaisingMapping(events["ours"]),
                None, "/_id/7", acl=ACL)), events["ours"]),
            lambda: (outcome(patch_plain(Recorded("theirs"), RaisingMapping(events["theirs"]))),
                     events["theirs"])),
    }


CASES = ["not found, class name not text", "not found, path not text",
         "not found, path adds itself", "invalid path not text", "conflict, path not text",
         "put without create, path not text", "batch line without content names its own code",
         "message is args[0] as the error reads it", "acl keyword that does not equal acl",
         "acl keyword with another hash", "spread into a missing method",
         "spread of a mapping that refuses an item, after the lookup"]


@pytest.mark.parametrize("case", CASES)
def test_answers_as_plain_python(rest, fake, py, log, case):
    ours, theirs = differences(rest, fake, py)[case]
    assert outcome(ours) == outcome(theirs)


@pytest.mark.parametrize("extra", [{}, {"_acl": "collides"}, {5: "not a name"}],
                         ids=["spread", "collision", "non-text key"])
@pytest.mark.parametrize("op", ["document_patch", "root_post update"])
def test_spread_values_are_released(api, engine, op, extra):
    """The values held for a call are released after it, also when the
    spread is refused."""
    facade, _ = SPREADS[op]
    value, key_value = ["".join(["v"])], ["".join(["k"])]
    payload = {"a": value, **{k: key_value for k in extra}}
    facade(api, payload)
    engine.spreads.clear()
    before = [sys.getrefcount(value), sys.getrefcount(key_value)]
    for _ in range(1000):
        facade(api, payload)
        engine.spreads.clear()
    assert [sys.getrefcount(value), sys.getrefcount(key_value)] == before


# ---- containers that Python code reaches through the collector ----------
# gc.get_referrers() hands any Python code every list and dict alive, the
# facade's own included: one that shrinks or shows an empty slot while an
# engine method, a parameter's `kind` or a piece's `startswith` runs must
# be met as Python's own loops meet it.


def empty_lists_holding(obj, keep=()):
    """Empties every list that holds `obj`, except those in `keep`."""
    for holder in gc.get_referrers(obj):
        if type(holder) is list and not any(holder is k for k in keep):
            holder.clear()


class Param:
    """A parameter whose `kind` runs Python code: with `empties`, it empties
    the list it was handed out in."""

    def __init__(self, name, empties=False):
        self.name, self.empties = name, empties

    @property
    def kind(self):
        if self.empties:
            empty_lists_holding(self)
        return inspect.Parameter.POSITIONAL_OR_KEYWORD


class Params:
    """`parameters` that is not a dict: values() hands out its own list."""

    def __init__(self, values):
        self._values = values

    def values(self):
        return self._values


class ParamsSignature(inspect.Signature):
    def __init__(self, params):
        super().__init__()
        self._params = params

    @property
    def parameters(self):
        return self._params


def py_auth_required(fake):
    """auth_required in Python, the ACL found by keyword or else in the
    position of func's `acl` parameter."""
    positional = (inspect.Parameter.POSITIONAL_ONLY, inspect.Parameter.POSITIONAL_OR_KEYWORD)

    def auth_required(func):
        slot = -1
        for i, p in enumerate(inspect.signature(func).parameters.values()):
            if p.kind not in positional:
                break
            if p.name == "acl":
                slot = i
                break

        @functools.wraps(func)
        def need_auth(*args, **kwargs):
            acl = kwargs.get("acl", args[slot] if 0 <= slot < len(args) else None)
            if acl is not None and not acl.content:
                raise fake.AuthorizationError("User has empty ACL")
            return func(*args, **kwargs)
        return need_auth
    return auth_required


@pytest.mark.parametrize("emptying", [0, 1], ids=["before acl", "at acl"])
def test_signature_whose_parameters_empty_themselves(rest, fake, emptying):
    """The parameter list shrinks while the wrapper reads it: the wrapper is
    made, and finds the ACL where Python's loop over the list finds it."""
    def run(auth_required):
        values = [Param("x", emptying == 0), Param("acl", emptying == 1), Param("y")]

        def func(*args, **kwargs):
            return "ran"
        func.__signature__ = ParamsSignature(Params(values))
        wrapped = auth_required(func)
        return outcome(lambda: wrapped(1, Acl([]))), values
    assert run(rest.auth_required) == run(py_auth_required(fake))


class Posted:
    """A document class for collection_post whose display runs `hook`."""

    hook = staticmethod(lambda doc: None)

    @classmethod
    def from_display(cls, **fields):
        return cls()

    def save(self, acl=None):
        return self

    def get_display_data(self):
        shown = {"n": len(Posted.shown)}
        Posted.hook(self)
        Posted.shown.append(shown)
        return shown


def post_in_python(doc_class, payload, acl):
    """collection_post's success path written in Python."""
    saved = []
    for item in payload:
        saved.append(doc_class.from_display(**item).save(acl=acl))
    return [doc.get_display_data() for doc in saved], 200


def saved_list_emptied(doc):
    empty_lists_holding(doc, [Posted.shown])


READ = []  # what answer_read_while_filled saw


def answer_read_while_filled(doc):
    """Reads every list that holds the first display value, as it is now."""
    if Posted.shown:
        for holder in gc.get_referrers(Posted.shown[0]):
            if type(holder) is list and holder is not Posted.shown \
                    and not any(holder is r for r in READ):
                READ.append(list(holder))


@pytest.mark.parametrize("hook", [saved_list_emptied, answer_read_while_filled],
                         ids=["saved list emptied", "answer read while filled"])
def test_collection_post_lists_met_by_the_display(api, hook):
    """The display of a saved document empties the list of saved documents,
    or reads the answer being filled: as in Python's comprehension, the
    walk stops where the list ends, and the answer never shows an empty
    slot."""
    def run(post):
        Posted.shown, Posted.hook = [], staticmethod(hook)
        READ.clear()
        try:
            return post(Posted, [{}, {}, {}], ACL), list(READ)
        finally:
            Posted.hook = staticmethod(lambda doc: None)
            READ.clear()
    ours = run(lambda cls, payload, acl: api.collection_post(cls, payload, acl=acl))
    assert ours == run(post_in_python)


def refusals_in_python(results):
    """collection_delete's count of refused deletions, in Python."""
    ignored = {}
    for item in results:
        if item["result"] == 200:
            continue
        errors = ignored.get(item["collection"], {})
        errors[item["result"]] = errors.get(item["result"], 0) + 1
        ignored[item["collection"]] = errors
    return ignored


class RefusalCode:
    """A result code; unlike a str, it makes the collector track the dicts
    that hold it, so gc.get_referrers() finds them."""


@pytest.mark.parametrize("counter", [sys.maxsize, "many"])
def test_refusal_counter_changed_while_deleting(api, fake, py, counter):
    """The engine, between two results, finds the dict that counts a refusal
    and puts another counter in it: the next refusal adds one to that
    value as Python's `+ 1` does."""
    code = RefusalCode()

    def results():
        yield {"result": code, "collection": "order"}
        for holder in gc.get_referrers(code):
            if type(holder) is dict and holder.get(code) == 1:
                holder[code] = counter
        yield {"result": code, "collection": "order"}

    Order = fake.doc_class("Order", delete_all=lambda cls, **kwargs: results())
    ours = outcome(lambda: api.collection_delete(Order, acl=ACL))
    theirs = outcome(py.error_handle(lambda: refusals_in_python(results())))
    if theirs[0] == "returned":
        assert ours[1][0]["ignored"] == theirs[1] == {"order": {code: counter + 1}}
    else:
        assert ours == theirs


class Piece(str):
    """A document path piece whose `==` or `startswith` empties the lists
    it is in (but its path's own list of pieces)."""

    def __new__(cls, text, empties_in, kept):
        piece = super().__new__(cls, text)
        piece.empties_in, piece.kept = empties_in, kept
        return piece

    def __eq__(self, other):
        if self.empties_in == "==":
            empty_lists_holding(self, [self.kept])
        return str.__eq__(self, other)

    __hash__ = str.__hash__

    def startswith(self, prefix):
        if self.empties_in == "startswith":
            empty_lists_holding(self, [self.kept])
        return str.startswith(self, prefix)


def resolve_in_python(doc_class, doc_path, acl=None):
    """_get_document_from_path for a path that is not a str, in Python."""
    paths = [p for p in doc_path.split("/") if p]
    if not paths:
        raise ValueError("Invalid document path " + doc_path)
    if paths[0] == "_id":
        if len(paths) < 2:
            raise ValueError("Invalid document path " + doc_path)
        return doc_class.load(paths[1], _acl=acl)
    criteria = {}
    k = 0
    while 2 * k + 1 < len(paths):
        name, value = paths[2 * k], paths[2 * k + 1]
        if not name.startswith("_"):
            criteria[name] = value
        k += 1
    return doc_class.load(_acl=acl, **criteria)


@pytest.mark.parametrize("texts, empties_in", [
    (["a", "1", "b", "2"], "startswith"),
    (["_id", "7"], "=="),
    (["a", "1", "b", "2"], "=="),
], ids=["field walk", "id form", "first comparison"])
def test_path_pieces_that_empty_the_piece_list(api, fake, texts, empties_in):
    """The list of pieces empties itself while the walk compares or tests
    a piece: the walk ends where Python's ends."""
    Order = fake.doc_class("Order", load=lambda cls, *args, **kwargs: (args, kwargs))

    def run(resolve):
        kept = []
        kept.extend(Piece(text, empties_in, kept) for text in texts)
        return outcome(lambda: resolve(Order, Path(kept), ACL))
    assert run(api._get_document_from_path) == run(resolve_in_python)


def test_collection_while_a_mapping_is_spread(api, fake):
    """On 3.11 an allocation may start a collection, whose callbacks run
    Python code. One that adds a key to the mapping at every collection
    while the facade spreads it as keywords (as its names' tuple is made):
    the call ends normally, passes only keys of the mapping, and keeps no
    reference to any."""
    payload = {f"k{i}": [i] for i in range(25)}  # more names than a free list holds
    received, added, kept = [], [], []
    Order = fake.doc_class("Order", doc_script={
        "update": lambda doc, **kwargs: received.append(set(kwargs)) or doc})
    Order.class_script["load"] = fake.document(Order)

    def grow(phase, info):
        if phase == "start":
            added.append(f"added{len(added)}")
            payload[added[-1]] = None
        elif len(kept) < 10_000:  # objects that outlive the collection: the next
            kept.extend(tuple(range(30)) for _ in range(50))  # allocation starts one

    threshold = gc.get_threshold()
    gc.callbacks.append(grow)
    gc.set_threshold(1)
    try:
        status = api.document_patch(Order, payload, None, "/_id/7", acl=ACL)[1]
    finally:
        gc.set_threshold(*threshold)
        gc.callbacks.remove(grow)
    assert status == 200 and received[0] - {"_acl"} <= set(payload)
    received.clear()
    fake.LOG.clear()
    assert len({sys.getrefcount(key) for key in added}) == 1
