"""What a filter names, stated once for every store, and the JSON form of stored data.

A criterion is a field path ("status", "address.city" or "_id") and a wanted
value. Criteria often arrive as URL text, so a wanted text names the stored
text equal to it and also the number and the boolean whose text form it is:
"12" names 12 and 12.0, "true" and "True" name true. Any other wanted value
names the stored values equal to it as JSON (numbers by value, booleans
apart from numbers), and None names a missing or null field. A path goes
down through mappings only.

`compile_criteria` turns criteria into `Test`s: a path and the JSON values
the field may hold. The memory store evaluates them in Python (`Test.matches`);
the SQL stores turn the same tests into SQL.
"""

import json
import math
import re

from .errors import BadRequestError

_BOOL_TEXTS = {"true": True, "True": True, "false": False, "False": False}


class NotPlainValue(Exception):
    """A store met a mapping or a list where analyze groups by plain values."""


class Test:
    """One criterion: the field at `path` (None: the document id) holds one of `values`,
    or, when `missing`, is absent or null. A test with neither names nothing."""

    __slots__ = ("path", "values", "missing")

    def __init__(self, path, values=(), missing=False):
        self.path, self.values, self.missing = path, tuple(values), missing

    def matches(self, doc_id, data):
        if self.path is None:
            return doc_id in self.values
        value = value_at(data, self.path)
        if value is None:
            return self.missing
        return any(json_equal(value, wanted) for wanted in self.values)

    def __repr__(self):
        return f"Test({self.path!r}, {self.values!r}, missing={self.missing})"


def split_path(name):
    """"a.b.c" -> ("a", "b", "c")."""
    return tuple(name.split("."))


def compile_criteria(criteria):
    """{field path: wanted value} -> list of `Test`s."""
    tests = []
    for name, wanted in criteria.items():
        if name == "_id":
            tests.append(Test(None, [wanted] if isinstance(wanted, str) and storable(wanted) else []))
        elif wanted is None:
            tests.append(Test(split_path(name), missing=True))
        else:
            tests.append(Test(split_path(name), candidates(wanted)))
    return tests


def candidates(wanted):
    """The stored JSON values a wanted value names."""
    if isinstance(wanted, bool):
        return [wanted]
    if isinstance(wanted, (int, float)):
        return [wanted] if math.isfinite(wanted) else []
    if isinstance(wanted, str):
        found = [wanted] if storable(wanted) else []
        try:
            number = float(wanted)
        except ValueError:
            number = None
        if number is not None and math.isfinite(number):
            found.append(number)
        if wanted in _BOOL_TEXTS:
            found.append(_BOOL_TEXTS[wanted])
        return found
    if isinstance(wanted, (dict, list)):
        try:
            return [decode(encode(wanted))]
        except BadRequestError:
            return []
    return []


def json_equal(value, wanted):
    """Equal as JSON values: numbers by value, booleans only to booleans."""
    if isinstance(wanted, bool) or isinstance(value, bool):
        return value is wanted
    if isinstance(wanted, (int, float)):
        return isinstance(value, (int, float)) and value == wanted
    return type(value) is type(wanted) and value == wanted


def value_at(data, path):
    """The value under a field path of stored data, None when absent."""
    value = data
    for part in path:
        if not isinstance(value, dict):
            return None
        value = value.get(part)
    return value


def matches(doc_id, data, criteria):
    """Whether stored data with id `doc_id` meets `criteria` (a mapping)."""
    return all(test.matches(doc_id, data) for test in compile_criteria(criteria))


# ----- stored form

_NUL_ESCAPE = re.compile(r"(?<!\\)(?:\\\\)*\\u0000")


def storable(text):
    """Whether a text can be stored and looked up in every store: no NUL character and
    no lone surrogate (PostgreSQL refuses both)."""
    if "\x00" in text:
        return False
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        return False
    return True


def encode(data):
    """The stored JSON text of data: keys sorted, no NaN or infinity, storable texts only."""
    try:
        text = json.dumps(data, ensure_ascii=False, allow_nan=False, sort_keys=True,
                          separators=(",", ":"))
    except (TypeError, ValueError, RecursionError) as error:
        raise BadRequestError(f"Cannot store a value that is not JSON: {error}") from None
    if not storable(text) or _NUL_ESCAPE.search(text):
        raise BadRequestError("Cannot store a text with a NUL character or a lone surrogate")
    return text


def decode(text):
    """Stored JSON text -> data, with every mapping's keys in sorted order."""
    return json.loads(text, object_pairs_hook=_sorted_dict)


def _sorted_dict(pairs):
    pairs.sort(key=_first)
    return dict(pairs)


def _first(pair):
    return pair[0]
