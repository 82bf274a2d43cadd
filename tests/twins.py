"""Plain Python shaped like our native code, as the reference for what the
running interpreter does: how a call binds its arguments, and the errors
("the interpreter's own") that a statement raises."""

import inspect
import typing


def python_error(statement, **names):
    """(class name, text) of the error that `statement` raises when the
    running interpreter runs it with `names` bound."""
    try:
        exec(statement, {}, dict(names))
    except Exception as error:  # noqa: BLE001 - any error is the answer
        return type(error).__name__, str(error)
    raise AssertionError(f"{statement!r} raised nothing")


def python_twin(func):
    """A Python function with `func`'s qualified name, parameters and
    defaults, and an empty body: the interpreter's own TypeError for a bad
    call of it is the one `func` must raise."""
    params = inspect.signature(func).parameters
    defaults = {name: p.default for name, p in params.items() if p.default is not p.empty}
    kinds = [p.kind for p in params.values()] + [None]
    listed = []
    for i, (name, p) in enumerate(params.items()):
        if p.kind is p.KEYWORD_ONLY and kinds[i - 1] not in (p.KEYWORD_ONLY, p.VAR_POSITIONAL):
            listed.append("*")
        prefix = {p.VAR_POSITIONAL: "*", p.VAR_KEYWORD: "**"}.get(p.kind, "")
        listed.append(prefix + name + (f"=_defaults[{name!r}]" if name in defaults else ""))
        if p.kind is p.POSITIONAL_ONLY and kinds[i + 1] is not p.POSITIONAL_ONLY:
            listed.append("/")
    listed = ", ".join(listed)
    namespace = {"_defaults": defaults}
    exec(f"def twin({listed}):\n    pass\n", namespace)
    twin = namespace["twin"]
    qualname = func.__qualname__
    twin.__code__ = twin.__code__.replace(co_name=func.__name__, co_qualname=qualname)
    twin.__name__, twin.__qualname__ = func.__name__, qualname
    return twin


def declared_texts(annotations, fake):
    """Each declared type of our functions as their source writes it."""
    written = {typing.Type[fake.Document]: "Type[Document]", str: "str", dict: "dict",
               list: "list", bool: "bool", fake.Base: "Base",
               typing.Union[str, dict, None]: "Union[str, dict, None]", None: "None",
               float | tuple[float, float] | None: "float | tuple[float, float] | None"}
    return {name: written[value] for name, value in annotations.items()}


def python_method(owner, func, texts, namespace, decorator=None):
    """`func` as its source would define it in the body of class `owner`: a
    Python function with its name, parameters, defaults, declared types
    (`texts`: parameter -> the type as written) and docstring, whose globals
    are `namespace`. Returns the class attribute (under `decorator`, e.g.
    "classmethod", if given) and the class."""
    params = inspect.signature(func).parameters
    defaults = {name: p.default for name, p in params.items() if p.default is not p.empty}
    listed, star = [], False
    for name, p in params.items():
        if p.kind is p.KEYWORD_ONLY and not star:
            listed.append("*")
            star = True
        text = name + (f": {texts[name]}" if name in texts else "")
        listed.append(text + (f" = _defaults[{name!r}]" if name in defaults else ""))
    lines = [f"class {owner}:"]
    if decorator:
        lines.append(f"    @{decorator}")
    lines += [f"    def {func.__name__}({', '.join(listed)}):", "        pass"]
    globals_ = dict(namespace, _defaults=defaults)
    exec("\n".join(lines) + "\n", globals_)
    cls = globals_[owner]
    cls.__module__ = func.__module__
    attribute = vars(cls)[func.__name__]
    plain = getattr(attribute, "__func__", attribute)
    plain.__doc__, plain.__module__ = func.__doc__, func.__module__
    return attribute, cls


class RaisingName(str):
    """A keyword name whose comparison fails."""

    def __eq__(self, other):
        raise LookupError(f"compared {str(self)!r}")

    __hash__ = str.__hash__


def bad_calls(func):
    """Calls that a function with `func`'s parameters may refuse, as
    (args, kwargs): missing, surplus, duplicate and unknown arguments, and
    their combinations, whose order of checks the interpreter fixes."""
    params = inspect.signature(func).parameters
    names = list(params)
    n = len(names)
    required = [name for name, p in params.items() if p.default is p.empty]
    return [
        ((), {}),
        (tuple(range(n + 1)), {}),
        (tuple(range(n + 2)), {"unexpected": 0}),
        (tuple(range(n + 1)), {names[0]: 0}),
        ((0,), {names[0]: 0}),
        ((), {"unexpected": 0, names[0]: 0}),
        ((), {names[-1] + "s": 0}),  # a near miss: 3.13 suggests the name
        ((), {names[-1]: 0}),
        ((0,), {required[-1]: 0}),
        ((), {name: 0 for name in required[1:]}),
        ((), {1: 0}),
        ((), {RaisingName("unexpected"): 0}),
    ]


def raised(call, args, kwargs):
    """(type, text) of what `call(*args, **kwargs)` raises, or None."""
    try:
        call(*args, **kwargs)
    except Exception as error:  # noqa: BLE001 - any error is compared
        return type(error), str(error)
    return None


def assert_binds_like(func, twin):
    """Every call of bad_calls() that `twin` refuses, `func` refuses with the
    same error (before running anything: only refused calls are made)."""
    refused = 0
    for args, kwargs in bad_calls(func):
        want = raised(twin, args, kwargs)
        if want is None:
            continue
        refused += 1
        assert raised(func, args, kwargs) == want, (args, kwargs)
    assert refused >= 5
