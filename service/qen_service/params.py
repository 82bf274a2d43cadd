"""Request data -> RestApi arguments: query parameters and JSON bodies, each checked
for the shape its route expects before the facade sees it."""

import json
import math

TRUE_WORDS = frozenset({"1", "true", "yes"})
FALSE_WORDS = frozenset({"0", "false", "no"})
MAX_DEPTH = 64                     # levels of JSON arrays and objects in a body or parameter


class RequestError(Exception):
    """A request refused by the web layer itself; answered with `status` and a JSON body.
    `allow` lists the verbs of the path for a 405."""

    def __init__(self, message, status=400, kind="BadRequest", allow=None):
        super().__init__(message)
        self.status = status
        self.kind = kind
        self.allow = allow

    def body(self):
        return {"type": self.kind, "message": str(self)}


def allow_only(args, allowed):
    """Refuse query parameters the route does not take, so a typo is not silently ignored."""
    unknown = sorted(set(args) - set(allowed))
    if unknown:
        takes = ", ".join(sorted(allowed)) or "none"
        raise RequestError(f"Unknown query parameter {unknown[0]} (this route takes: {takes})")


def refuse_repeated(args):
    """A parameter given twice has no one meaning: refused rather than one of them picked."""
    for name in args:
        if len(args.getlist(name)) > 1:
            raise RequestError(f"Query parameter {name} is given more than once")


def flag(args, name, default):
    """A boolean parameter: 1/true/yes or 0/false/no, any case; absent gives `default`."""
    text = args.get(name)
    if text is None:
        return default
    word = text.strip().lower()
    if word in TRUE_WORDS:
        return True
    if word in FALSE_WORDS:
        return False
    raise RequestError(f"Query parameter {name} takes 1/true/yes or 0/false/no, got {text}")


def whole_number(args, name):
    """A count: ASCII digits only, so no sign, space or other script slips through."""
    text = args.get(name)
    if text is None:
        return None
    if not (text.isascii() and text.isdigit()):
        raise RequestError(f"Query parameter {name} must be a whole number, 0 or more, "
                           f"got {text}")
    return int(text)


# ----- JSON

def decode(text, where):
    """JSON text (str or bytes) -> value. Refuses what is not JSON by RFC 8259 (NaN,
    Infinity, numbers beyond a double's range, text that is not UTF-8) and nesting deeper
    than MAX_DEPTH, all as 400 naming `where`."""
    try:
        if isinstance(text, bytes):
            text = text.decode("utf-8")
        value = json.loads(text, parse_constant=_no_constant, parse_float=_finite_float)
    except RecursionError:           # deeper than the decoder's own stack allows
        raise _too_deep(where) from None
    except ValueError as error:      # JSONDecodeError, UnicodeDecodeError, _no_constant
        raise RequestError(f"{where} is not valid JSON: {error}") from None
    # Only text with enough brackets can be deep: most bodies skip the walk.
    if text.count("[") + text.count("{") > MAX_DEPTH and _deeper_than(value, MAX_DEPTH):
        raise _too_deep(where)
    return value


def _no_constant(name):
    raise ValueError(f"{name} is not a JSON number")


def _finite_float(text):
    value = float(text)
    if not math.isfinite(value):
        raise ValueError(f"{text} is beyond the range of a JSON number")
    return value


def _too_deep(where):
    return RequestError(f"{where} is nested more than {MAX_DEPTH} levels deep")


def _deeper_than(value, limit):
    """Whether arrays and objects nest more than `limit` levels (iterative: no recursion)."""
    pending = [(value, 1)] if isinstance(value, (list, dict)) else []
    while pending:
        item, level = pending.pop()
        if level > limit:
            return True
        members = item.values() if isinstance(item, dict) else item
        pending.extend((m, level + 1) for m in members if isinstance(m, (list, dict)))
    return False


NO_BODY = object()


def json_body(request, empty=None):
    """The request body decoded as JSON whatever its Content-Type; `empty` when empty."""
    data = request.get_data()
    return empty if not data.strip() else decode(data, "Request body")


def json_param(args, name):
    """A parameter carrying JSON text, decoded; None when absent."""
    text = args.get(name)
    return None if text is None else decode(text, f"Query parameter {name}")


# ----- payload shapes, checked before the facade is called

def kind_of(value):
    """The JSON name of a value's kind, for messages."""
    if value is None:
        return "null"
    if isinstance(value, bool):
        return "a boolean"
    if isinstance(value, (int, float)):
        return "a number"
    if isinstance(value, str):
        return "a text"
    return "an array" if isinstance(value, list) else "an object"


def body_kind(value):
    """`kind_of` a decoded body, "no body" for none (json_body's None)."""
    return "no body" if value is None else kind_of(value)


def check_fields(fields, where):
    """Field names beginning with "_" are the engine's own keywords (_acl, _batch, _limit,
    ...); only _id may be given."""
    for name in fields:
        if name.startswith("_") and name != "_id":
            raise RequestError(f"{where} holds the field {name}: names beginning with _ are "
                               f"reserved (only _id may be given)")
    return fields


def document_body(request, what="The body"):
    """A JSON object of document fields."""
    value = json_body(request)
    if not isinstance(value, dict):
        raise RequestError(f"{what} must be a JSON object of document fields, got "
                           f"{body_kind(value)}")
    return check_fields(value, what)


def optional_object_body(request, what):
    """A JSON object, or no body (None); a JSON null is neither."""
    value = json_body(request, NO_BODY)
    if value is NO_BODY:
        return None
    if not isinstance(value, dict):
        raise RequestError(f"{what} must be a JSON object, or empty; got {kind_of(value)}")
    return value


def document_list_body(request):
    """A JSON array of documents (objects), for a collection create."""
    value = json_body(request)
    if not isinstance(value, list):
        raise RequestError("The body must be a JSON array of documents (objects), got "
                           f"{body_kind(value)}")
    for number, item in enumerate(value, 1):
        if not isinstance(item, dict):
            raise RequestError(f"Document {number} of the body must be a JSON object, "
                               f"got {kind_of(item)}")
        check_fields(item, f"Document {number} of the body")
    return value


def batch_body(request):
    """A JSON array of batch lines: objects whose "content", when given, is an object of
    document fields. Which keys a line needs is the facade's to say."""
    value = json_body(request)
    if not isinstance(value, list):
        raise RequestError("The body must be a JSON array of batch lines (objects with "
                           "name, id, op and content), got "
                           f"{body_kind(value)}")
    for number, line in enumerate(value, 1):
        if not isinstance(line, dict):
            raise RequestError(f"Batch line {number} must be a JSON object, got {kind_of(line)}")
        if "content" in line:
            content = line["content"]
            if not isinstance(content, dict):
                raise RequestError(f"The content of batch line {number} must be a JSON object, "
                                   f"got {kind_of(content)}")
            check_fields(content, f"The content of batch line {number}")
    return value


ANALYTIC_TEXTS = ("group_by", "sum")


def analytic_body(request):
    """The analytic request: an object whose "filter" is an object of field values and whose
    "group_by" and "sum" name fields; or no body."""
    value = optional_object_body(request, "The analytic request")
    if value is None:
        return None
    if "filter" in value:
        if not isinstance(value["filter"], dict):
            raise RequestError("The analytic filter must be a JSON object of field values, "
                               f"got {kind_of(value['filter'])}")
        check_fields(value["filter"], "The analytic filter")
    for name in ANALYTIC_TEXTS:
        if name in value and not isinstance(value[name], str):
            raise RequestError(f"{name} of the analytic request must be a field name (text), "
                               f"got {kind_of(value[name])}")
    return value


def search_param(args):
    """`q`: a JSON object of field filters, or a JSON array of document ids (texts)."""
    value = json_param(args, "q")
    if value is None:
        return None
    if isinstance(value, dict):
        return check_fields(value, "Query parameter q")
    if isinstance(value, list) and all(isinstance(item, str) for item in value):
        return value
    raise RequestError("Query parameter q must be a JSON object of field filters or a JSON "
                       "array of document ids (texts)")


def catalog_param(args):
    """`catalog`, checked and handed on as the text it came as: a JSON array of field names,
    or an object of field name -> true/false, an array of names or an object (below)."""
    text = args.get("catalog")
    if text is not None and not _catalog_shape(decode(text, "Query parameter catalog")):
        raise RequestError("Query parameter catalog must be a JSON array of field names, or an "
                           "object of field name -> true, false, or the catalog of that field")
    return text


def _catalog_shape(value):
    pending = [value]
    while pending:
        item = pending.pop()
        if isinstance(item, list):
            if not all(isinstance(name, str) for name in item):
                return False
        elif isinstance(item, dict):
            for wanted in item.values():
                if isinstance(wanted, (list, dict)):
                    pending.append(wanted)
                elif not isinstance(wanted, bool):
                    return False
        else:
            return False
    return True
