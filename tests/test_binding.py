"""Argument binding of the operations when call shapes repeat.

A call site passes the same keyword-name tuple on every call, and the
operation reuses how that shape bound the first time. Each case runs through
one compiled call site several times with fresh argument objects, and is
compared with a Python function that has the same parameters.
"""

import inspect
import types

import pytest

from fake_engine import Acl


def reference(cls, doc_class, doc_path, acl=None, catalog=None, lazy=True, show_hidden=False):
    return cls, doc_class, doc_path, acl, catalog, lazy, show_hidden


reference.__qualname__ = "RestApi.document_get"

# Names available to a call site: C (class), D (document class), P (path),
# A (acl), K (catalog), L (lazy), H (show_hidden).
SHAPES = [
    "f(C, D, P)",
    "f(C, D, P, acl=A)",
    "f(C, D, P, A, K, L, H)",
    "f(C, D, P, A, show_hidden=H)",
    "f(C, D, doc_path=P, lazy=L)",
    "f(C, doc_class=D, doc_path=P, acl=A, catalog=K)",
    "f(show_hidden=H, lazy=L, catalog=K, acl=A, doc_path=P, doc_class=D, cls=C)",
    "f(C, D, P, *(A,), catalog=K)",
    "f(C, D, P, acl=A, **{'lazy': L})",
    # refused: the interpreter's TypeError, every time
    "f(C, D, P, acl=A, doc_path=P)",
    "f(C, D, acl=A)",
    "f(C, D, P, nope=A)",
    "f(C, D, P, A, K, L, H, A)",
    "f(C, D, P, A, cls=C)",
]


def site(expr):
    namespace = {}
    exec(f"def call(f, C, D, P, A, K, L, H):\n    return {expr}\n", namespace)
    return namespace["call"]


def observed(fake, op, args):
    """What the operation did with its bound values, from the engine log."""
    fake.LOG.clear()
    op(*args)
    load, display = fake.calls()
    return load.args, load.kw.get("_acl"), display.kwargs


@pytest.fixture
def document_get(rest):
    return inspect.unwrap(rest.RestApi.document_get.__func__)


@pytest.mark.parametrize("expr", SHAPES)
def test_repeated_call_shapes_bind_as_python_does(rest, fake, document_get, expr):
    Order = fake.doc_class("Order")
    Order.class_script["load"] = fake.document(Order, _id="7")
    call = site(expr)
    for round_ in range(4):
        args = (rest.RestApi, Order, f"/_id/{round_}", Acl([f"r{round_}"]), {"r": round_},
                f"lazy{round_}", f"hidden{round_}")
        try:
            bound = call(reference, *args)
        except TypeError as want:
            with pytest.raises(TypeError) as got:
                call(document_get, *args)
            assert str(got.value) == str(want)
            continue
        cls, _, path, acl, catalog, lazy, show_hidden = bound
        assert cls is rest.RestApi
        fake.LOG.clear()
        call(document_get, *args)
        load, display = fake.calls()
        assert load.args == (path.rsplit("/", 1)[1],) and load.kw["_acl"] is acl
        assert display.kwargs == (("lazy", lazy), ("catalog", catalog), ("show_hidden", show_hidden))


def test_same_keyword_names_with_other_positional_counts(rest, fake, document_get):
    # Both calls share one ("lazy",) constant: the positional count keeps them apart.
    def calls(f, C, D, P, A):
        return f(C, D, P, lazy=1), f(C, D, P, A, lazy=2)

    assert calls.__code__.co_consts.count(("lazy",)) == 1
    Order = fake.doc_class("Order")
    Order.class_script["load"] = fake.document(Order, _id="7")
    for _ in range(3):
        acl = Acl(["x"])
        fake.LOG.clear()
        calls(document_get, rest.RestApi, Order, "/_id/7", acl)
        first, second = fake.calls("load")
        assert first.kw["_acl"] is None and second.kw["_acl"] is acl


def test_str_subclass_keywords_compare_by_value_each_time(rest, fake, document_get):
    class Name(str):
        compared = 0

        def __eq__(self, other):
            Name.compared += 1
            return str.__eq__(self, other)

        __hash__ = str.__hash__

    Order = fake.doc_class("Order")
    Order.class_script["load"] = fake.document(Order, _id="7")
    key = Name("acl")
    for round_ in range(3):
        acl = Acl([round_])
        fake.LOG.clear()
        document_get(rest.RestApi, Order, "/_id/7", **{key: acl})
        assert fake.calls("load")[0].kw["_acl"] is acl
    assert Name.compared >= 3


def init_reference(self, api_root="R", app_name="A", *, timeout=None):
    return api_root, app_name, timeout


init_reference.__qualname__ = "Permgate.__init__"

INIT_SHAPES = [
    "f(S)", "f(S, R)", "f(S, R, A)", "f(S, timeout=T)", "f(S, R, timeout=T)",
    "f(S, app_name=A, timeout=T)", "f(S, timeout=T, api_root=R)",
    # refused
    "f(S, R, A, T)", "f(S, R, A, T, timeout=T)", "f(S, R, api_root=R)", "f(S, nope=T)",
    "f(S, *range(126), timeout=T)", "f(S, *range(300), timeout=T)",
]


@pytest.mark.parametrize("expr", INIT_SHAPES)
def test_repeated_shapes_with_keyword_only_parameters(expr):
    from qen_api.permgate import Permgate

    namespace = {}
    exec(f"def call(f, S, R, A, T):\n    return {expr}\n", namespace)
    call = namespace["call"]
    for round_ in range(4):
        args = (f"http://h{round_}", f"app{round_}", float(round_ + 1))
        try:
            expected = call(init_reference, None, *args)
        except TypeError as want:
            with pytest.raises(TypeError) as got:
                call(Permgate.__init__, Permgate.__new__(Permgate), *args)
            assert str(got.value) == str(want)
            continue
        gate = Permgate.__new__(Permgate)
        call(Permgate.__init__, gate, *args)
        api_root, app_name, timeout = expected
        # "R" and "A" stand for the defaults, which are not compared.
        if api_root != "R":
            assert gate.api_root == api_root
        if app_name != "A":
            assert gate.app_name == app_name
        assert gate.timeout == timeout


def test_a_remembered_shape_follows_new_defaults(rest, fake, document_get):
    Order = fake.doc_class("Order")
    Order.class_script["load"] = fake.document(Order, _id="7")
    call = site("f(C, D, P, acl=A)")
    saved = document_get.__defaults__
    try:
        for defaults in [saved, (None, {"k": 1}, "lazy2", "hidden2"), (False,), saved]:
            document_get.__defaults__ = reference.__defaults__ = defaults
            for _ in range(2):
                args = (rest.RestApi, Order, "/_id/7", Acl(["x"]), None, None, None)
                try:
                    _, _, _, _, catalog, lazy, show_hidden = call(reference, *args)
                except TypeError as want:
                    with pytest.raises(TypeError) as got:
                        call(document_get, *args)
                    assert str(got.value) == str(want)
                    continue
                fake.LOG.clear()
                call(document_get, *args)
                assert fake.calls("get_display_data")[0].kwargs == (
                    ("lazy", lazy), ("catalog", catalog), ("show_hidden", show_hidden))
    finally:
        document_get.__defaults__ = reference.__defaults__ = saved


class Defaults(dict):
    pass


# Each step starts from {"timeout": None}.
KWDEFAULTS_STEPS = {
    "new dict": lambda f: setattr(f, "__kwdefaults__", {"timeout": 2.5, "other": 1}),
    "changed in place": lambda f: f.__kwdefaults__.update(timeout=4.5),
    "emptied in place": lambda f: f.__kwdefaults__.clear(),
    "dict subclass": lambda f: setattr(f, "__kwdefaults__", Defaults(timeout=1.5)),
    "None": lambda f: setattr(f, "__kwdefaults__", None),
    "deleted": lambda f: delattr(f, "__kwdefaults__"),
    "list": lambda f: setattr(f, "__kwdefaults__", [("timeout", 1)]),
    "mapping proxy": lambda f: setattr(f, "__kwdefaults__", types.MappingProxyType({"timeout": 1})),
}


@pytest.mark.parametrize("step", KWDEFAULTS_STEPS.values(), ids=KWDEFAULTS_STEPS.keys())
def test_keyword_only_defaults_follow_kwdefaults(monkeypatch, step):
    """`__kwdefaults__` is one stored dict, as a Python function's: set,
    deleted, changed in place, each call site (kept call shapes included) and
    the signature follow it; anything but a dict or None is refused."""
    from qen_api.permgate import Permgate

    namespace = {}
    exec("def sites(f, S):\n"
         "    return f(S), f(S, api_root='r'), f(S, 'r', 'a')\n", namespace)
    sites = namespace["sites"]

    def observe(f, self):
        monkeypatch.setattr(f, "__kwdefaults__", {"timeout": None})
        try:
            step(f)
        except TypeError as error:
            refused = str(error)
        else:
            refused = None
        kwdefaults = f.__kwdefaults__
        seen = [refused, kwdefaults, kwdefaults is f.__kwdefaults__,
                inspect.signature(f).parameters["timeout"].default]
        for _ in range(2):
            gate = self()
            try:
                bound = sites(f, gate)
            except TypeError as error:
                seen.append(str(error))
            else:
                seen.append([gate.timeout if b is None else b[2] for b in bound])
        return seen

    assert observe(Permgate.__init__, lambda: Permgate.__new__(Permgate)) == \
        observe(init_reference, lambda: None)


@pytest.mark.parametrize("name", ["not valid", "class", "x(): pass\nraise SystemExit\ndef y"])
def test_a_refused_call_after_any_name_was_set_raises_the_binding_error(fake, name):
    """`__name__` may be set to any text, as a Python function's; a refused call then
    still raises the interpreter's own binding error (the qualified name is what it
    shows), and nothing of that text runs."""
    from rest_loader import import_rest_with

    document_get = inspect.unwrap(import_rest_with(fake).RestApi.document_get.__func__)
    document_get.__name__ = name
    with pytest.raises(TypeError) as want:
        reference(None)
    with pytest.raises(TypeError) as got:
        document_get(None)
    assert (document_get.__name__, str(got.value)) == (name, str(want.value))
