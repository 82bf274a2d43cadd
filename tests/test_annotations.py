"""Annotations of our functions, as Python functions have them.

From 3.14 annotations are lazy: a function carries `__annotate__`,
functools.wraps copies that rather than `__annotations__`, and inspect and
pydoc ask for the declared types in a format. Each case compares one of our
functions with the same function written in Python (same parameters,
defaults and declared types as written, in the module's namespace).
"""

import functools
import gc
import inspect
import pydoc
import sys
import pytest

from qen_api import permgate
from qen_api.permgate import Permgate
from twins import declared_texts, python_method

LAZY = sys.version_info >= (3, 14)
needs_lazy = pytest.mark.skipif(not LAZY, reason="annotations are lazy from 3.14")

if LAZY:
    import annotationlib

    FORMATS = [annotationlib.Format.VALUE, annotationlib.Format.FORWARDREF,
               annotationlib.Format.STRING]
else:
    FORMATS = []

PUBLIC = ["root_post", "collection_get", "collection_analyze", "collection_post",
          "collection_delete", "document_get", "document_delete", "document_patch",
          "document_put", "document_post", "action_post"]
PRIVATE = ["_parse_catalog", "_get_document_from_path", "_get_method_from_path"]


def operation(rest, name):
    """The operation itself, below its wrappers."""
    return inspect.unwrap(getattr(rest.RestApi, name).__func__)


def python_operation(rest, fake, name):
    """(classmethod as RestApi's Python source would define it, its function)."""
    op = operation(rest, name)
    method, cls = python_method("RestApi", op, declared_texts(op.__annotations__, fake), vars(rest),
                                "classmethod")
    return getattr(cls, name), method.__func__


def outcome(call):
    try:
        return ("returned", call())
    except Exception as error:  # noqa: BLE001 - compared with Python's
        return ("raised", type(error).__name__, str(error))


def signature_in(func, fmt):
    return str(inspect.signature(func, annotation_format=fmt))


@pytest.mark.skipif(LAZY, reason="before 3.14 only")
def test_eager_interpreters_see_no_annotate(rest):
    """3.11 to 3.13 have no lazy annotations: nothing changes there."""
    for func in [operation(rest, "document_get"), rest.RestApi.document_get.__func__,
                 Permgate.__init__, rest.error_handle]:
        assert not hasattr(func, "__annotate__") and not hasattr(func, "__code__")


# ---- the operations and Permgate's methods -------------------------------


def python_permgate_method(fake, name):
    func = getattr(Permgate, name)
    method, _ = python_method("Permgate", func, declared_texts(func.__annotations__, fake),
                              vars(permgate))
    return func, method


@needs_lazy
@pytest.mark.parametrize("name", PUBLIC + PRIVATE + ["Permgate.__init__",
                                                     "Permgate.get_api_acl", "error_handle"])
def test_annotate_answers_as_for_a_python_function(rest, fake, name):
    if name.startswith("Permgate."):
        ours, theirs = python_permgate_method(fake, name.split(".")[1])
    elif name == "error_handle":
        ours = rest.error_handle
        theirs, _ = python_method("Module", ours, {}, vars(rest))
    else:
        ours, theirs = operation(rest, name), python_operation(rest, fake, name)[1]
    assert callable(ours.__annotate__) == callable(theirs.__annotate__)
    if theirs.__annotate__ is not None:
        assert ours.__annotate__.__qualname__ == f"{ours.__qualname__}.__annotate__"
        for fmt in list(annotationlib.Format):
            assert outcome(lambda: ours.__annotate__(fmt)) == \
                outcome(lambda: theirs.__annotate__(fmt)), fmt
    for fmt in FORMATS:
        assert annotationlib.get_annotations(ours, format=fmt) == \
            annotationlib.get_annotations(theirs, format=fmt), fmt
        assert signature_in(ours, fmt) == signature_in(theirs, fmt), fmt
    assert ours.__annotations__ == theirs.__annotations__


@needs_lazy
@pytest.mark.parametrize("name", PUBLIC)
def test_every_wrapper_layer_shows_the_declared_types(rest, fake, name):
    python_method_, python_function = python_operation(rest, fake, name)
    method = getattr(rest.RestApi, name)
    for fmt in FORMATS:
        assert signature_in(method, fmt) == signature_in(python_method_, fmt), fmt
    strings = annotationlib.get_annotations(python_function, format=annotationlib.Format.STRING)
    layer, depth = method.__func__, 0
    while layer is not None:
        assert layer.__annotations__ == python_function.__annotations__, depth
        for fmt in FORMATS:
            assert annotationlib.get_annotations(layer, format=fmt) == \
                annotationlib.get_annotations(python_function, format=fmt), (depth, fmt)
            assert signature_in(layer, fmt) == signature_in(python_function, fmt), (depth, fmt)
        assert annotationlib.get_annotations(layer, format=annotationlib.Format.STRING) == strings
        layer, depth = getattr(layer, "__wrapped__", None), depth + 1
    assert depth == (3 if name != "action_post" else 2)


@needs_lazy
def test_document_get_signature_reads_the_declared_types(rest):
    """The surface as a user reads it, through both wrappers."""
    assert str(inspect.signature(rest.RestApi.document_get,
                                 annotation_format=annotationlib.Format.STRING)) == (
        "(doc_class: 'Type[Document]', doc_path: 'str', acl=None, catalog=None, lazy=True,"
        " show_hidden: 'bool' = False)")


# ---- a user's own functions under our wrappers ---------------------------


def python_wrappers():
    """Two pass-through wrappers made with functools.wraps, as a reference."""
    def wrap(func):
        @functools.wraps(func)
        def wrapper(*args, **kwargs):
            return func(*args, **kwargs)
        return wrapper
    return wrap, wrap


@pytest.mark.parametrize("order", ["error_handle over auth_required", "error_handle alone"])
def test_a_users_function_keeps_its_declared_types(rest, order):
    def lookup(doc_class: "Document", path: str, acl: "Acl | None" = None) -> dict:
        """Look it up."""

    outer, inner = python_wrappers()
    ours = rest.auth_required(lookup) if "over" in order else lookup
    theirs = inner(lookup) if "over" in order else lookup
    ours, theirs = rest.error_handle(ours), outer(theirs)
    assert ours.__annotations__ == theirs.__annotations__ == lookup.__annotations__
    assert str(inspect.signature(ours)) == str(inspect.signature(theirs))
    for fmt in FORMATS:
        assert annotationlib.get_annotations(ours, format=fmt) == \
            annotationlib.get_annotations(theirs, format=fmt), fmt
        assert signature_in(ours, fmt) == signature_in(theirs, fmt), fmt
    if LAZY:
        assert ours.__annotate__ is lookup.__annotate__
    # help() below its title line (which names the kind of object)
    assert pydoc.render_doc(ours, renderer=pydoc.plaintext).split("\n", 1)[1] == \
        pydoc.render_doc(theirs, renderer=pydoc.plaintext).split("\n", 1)[1]


# ---- __annotate__ and __annotations__ set, read and deleted --------------


class Counting:
    """An __annotate__ that counts its calls."""

    def __init__(self, answer):
        self.answer, self.calls = answer, 0

    def __call__(self, fmt):
        self.calls += 1
        if isinstance(self.answer, Exception):
            raise self.answer
        return self.answer


def script(func):
    """Steps on `func`'s annotations, each as (name, action)."""
    steps = []

    def step(name):
        def add(action):
            steps.append((name, action))
            return action
        return add

    holder = {}

    @step("read")
    def _():
        return func.__annotations__

    @step("delete __annotate__")
    def _():
        del func.__annotate__

    @step("__annotate__ = 5")
    def _():
        func.__annotate__ = 5

    @step("__annotate__ = None keeps __annotations__")
    def _():
        func.__annotate__ = None
        return func.__annotate__, func.__annotations__

    @step("a new __annotate__ is called once")
    def _():
        holder["counting"] = Counting({"x": int})
        func.__annotate__ = holder["counting"]
        return func.__annotations__, func.__annotations__, holder["counting"].calls

    @step("__annotations__ set drops __annotate__")
    def _():
        func.__annotations__ = {"y": str}
        return func.__annotate__, func.__annotations__

    @step("__annotations__ = 5")
    def _():
        func.__annotations__ = 5

    @step("__annotations__ = None")
    def _():
        func.__annotate__ = Counting({"z": 1})
        func.__annotations__ = None
        return func.__annotate__, func.__annotations__

    @step("delete __annotations__")
    def _():
        func.__annotate__ = Counting({"z": 1})
        del func.__annotations__
        return func.__annotate__, func.__annotations__

    @step("__annotate__ gives no dict")
    def _():
        func.__annotate__ = Counting([("a", 1)])
        return func.__annotations__

    @step("__annotate__ raises, and is asked again")
    def _():
        holder["raising"] = Counting(LookupError("not yet"))
        func.__annotate__ = holder["raising"]
        first, second = outcome(lambda: func.__annotations__), outcome(lambda: func.__annotations__)
        return first, second, holder["raising"].calls

    @step("__annotate__ that replaces both while it runs")
    def _():
        def annotate(fmt):
            func.__annotations__ = {"inner": 1}
            func.__annotate__ = None
            gc.collect()
            return {"outer": 2}
        func.__annotate__ = annotate
        del annotate
        return func.__annotations__, func.__annotate__

    @step("a callable of any kind")
    def _():
        func.__annotate__ = {"w": 1}.get  # callable; answers None for the format
        return outcome(lambda: func.__annotations__)

    return steps


def run_script(func):
    return [(name, outcome(action)) for name, action in script(func)]


@needs_lazy
@pytest.mark.parametrize("kind", ["operation", "wrapper"])
def test_annotations_set_read_and_deleted_as_for_a_python_function(fake, kind):
    from rest_loader import import_rest_with
    fresh = import_rest_with(fake)  # changed here: a module of its own

    def plain(doc_class: int, doc_path: str = "") -> None:
        pass

    if kind == "operation":
        ours = operation(fresh, "_get_document_from_path")
        theirs = python_operation(fresh, fake, "_get_document_from_path")[1]
    else:
        ours = fresh.error_handle(plain)
        theirs = functools.wraps(plain)(lambda *a, **k: None)
    assert run_script(ours) == run_script(theirs)
