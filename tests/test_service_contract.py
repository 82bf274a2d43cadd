"""The service's HTTP contract over real HTTP: what each verb does on each path, the
one error shape, and the bounds on input. Each table row is a request that once
answered a 5xx, HTML, a bare string, a machine's message, or wrote on a read."""

import http.client
import json

import pytest

pytest.importorskip("qen_service")

from qen_engine import Acl  # noqa: E402
from qen_engine.samples import make_sample_engine  # noqa: E402
from service_client import Client, demo_over  # noqa: E402
from qen_service.routes import create_app  # noqa: E402
from qen_service.servers import DemoServers  # noqa: E402

JSON = "application/json"
MACHINE_WORDS = ("argument after **", "got multiple values", "unhashable", "NoneType",
                 "Traceback", "object has no attribute")


@pytest.fixture
def api():
    running = DemoServers()
    yield Client(running.base_url)
    running.stop()


def error_of(answer, status):
    """The {"type", "message"} body of an error answer, checked for shape and wording."""
    assert answer.status_code == status, answer.text
    assert answer.headers["Content-Type"] == JSON
    error = answer.json()
    assert set(error) == {"type", "message"}
    assert all(isinstance(error[name], str) and error[name] for name in error)
    assert not any(word in error["message"] for word in MACHINE_WORDS), error
    return error


def snapshot(api):
    """Every stored document, hidden fields included."""
    return {name: api.ok("GET", f"/{name}", limit="1000", show_hidden="1")
            for name in ("order", "customer")}


# ----- verbs: HEAD and OPTIONS change nothing, anything else a path does not take is 405

# path, its verbs (HEAD and OPTIONS on top of GET), status of a GET
PATHS = [
    ("/", ["POST"], 405),
    ("/order", ["GET", "HEAD", "POST", "DELETE"], 200),
    ("/customer", ["GET", "HEAD", "POST", "DELETE"], 200),
    ("/order/_id/1001", ["GET", "HEAD", "POST", "PUT", "PATCH", "DELETE"], 200),
    ("/order/number/9001", ["GET", "HEAD", "POST", "PUT", "PATCH", "DELETE"], 404),
    ("/order/_analyze", ["POST"], 405),
    ("/order/_id/1001/_/approve", ["POST"], 405),
    ("/order/_id/1001/_/lines/L2/approve", ["POST"], 405),
    ("/order/_/purge", ["POST"], 405),
    ("/openapi.json", ["GET", "HEAD"], 200),
]
PATHS_ALLOW = [(path, ", ".join(verbs + ["OPTIONS"])) for path, verbs, _ in PATHS]


@pytest.mark.parametrize("path, verbs, get_status", PATHS)
def test_head_and_options_change_nothing(api, path, verbs, get_status):
    before = snapshot(api)
    body = {"number": "9001", "status": "x"}          # a body must not write either
    head = api("HEAD", path, body=body)
    options = api("OPTIONS", path, body=body)
    assert snapshot(api) == before
    assert head.status_code == get_status and head.content == b""
    assert options.status_code == 204 and options.content == b""
    assert options.headers["Allow"] == ", ".join(verbs + ["OPTIONS"])
    assert "Content-Type" not in options.headers


@pytest.mark.parametrize("verb, path", [
    ("TRACE", "/order"), ("PUT", "/order"), ("PATCH", "/"), ("GET", "/"),
    ("GET", "/order/_analyze"), ("DELETE", "/order/_/purge"), ("PURGE", "/order/_id/1001"),
    ("POST", "/openapi.json"),
])
def test_other_verbs_answer_405_with_allow(api, verb, path):
    before = snapshot(api)
    answer = api(verb, path)
    assert error_of(answer, 405)["type"] == "MethodNotAllowed"
    allow = dict(PATHS_ALLOW)[path]
    assert answer.headers["Allow"] == allow
    assert snapshot(api) == before


@pytest.mark.parametrize("verb, path, status", [
    ("GET", "//order", 404), ("GET", "/order//_id/1001", 404), ("OPTIONS", "/nosuch", 404),
    ("HEAD", "/nosuch", 404),
])
def test_unknown_paths_answer_json_without_redirect(api, verb, path, status):
    answer = api(verb, path)
    assert answer.status_code == status and not answer.history       # no redirect followed
    if verb != "HEAD":
        error_of(answer, status)


def test_paths_without_the_trailing_slash_or_with_one_are_served(api):
    root = api.base_url.rsplit("/api/v1", 1)[0]
    answer = Client(root)("POST", "/api/v1", body=[])
    assert (answer.status_code, answer.json()) == (200, "")
    assert [d["_id"] for d in api.ok("GET", "/order/")][:1] == ["1001"]


def test_204_carries_no_content_type(api):
    answer = api("GET", "/order", q=json.dumps(["1001"]), id_only="1")
    assert answer.status_code == 204 and "Content-Type" not in answer.headers


# ----- one error shape, plain messages

@pytest.mark.parametrize("verb, path, key, body, params, status, kind, message", [
    # the facade's refusals, once bare JSON strings
    ("POST", "/", "admin-key", [{"name": "nosuch", "id": "1", "op": "D"}], {}, 400,
     "BadRequest", "Class nosuch not found"),
    ("POST", "/", "admin-key", [{"name": "order", "op": "D"}], {}, 400, "BadRequest",
     "Wrong payload line format, need have name, id, op"),
    # a failed commit, once a 500 with a bare string
    ("POST", "/", "admin-key", [{"name": "order", "id": "9", "op": "U",
                                 "content": {"status": "x"}}], {}, 409, "BatchFailed",
     "Batch write 1 of 1 failed"),
    # bodies of the wrong shape, once 500s or the interpreter's words
    ("POST", "/order/_/export", "admin-key", 42, {}, 400, "BadRequest",
     "The body of an action must be a JSON object, or empty; got a number"),
    ("POST", "/order/_/export", "empty-key", [], {}, 400, "BadRequest",
     "The body of an action must be a JSON object"),
    ("POST", "/order/_id/1001/_/approve", "admin-key", "go", {}, 400, "BadRequest",
     "The body of an action must be a JSON object"),
    ("PATCH", "/order/_id/1001", "admin-key", 42, {}, 400, "BadRequest",
     "The body must be a JSON object of document fields, got a number"),
    ("PATCH", "/order/_id/1001", "admin-key", {"_batch": "x"}, {}, 400, "BadRequest",
     "The body holds the field _batch: names beginning with _ are reserved"),
    ("PATCH", "/order/_id/1001", "admin-key", {"_acl": "x"}, {}, 400, "BadRequest",
     "The body holds the field _acl"),
    ("PUT", "/order/_id/1001", "admin-key", [1], {}, 400, "BadRequest",
     "The body must be a JSON object of document fields, got an array"),
    ("POST", "/order/_id/7001", "admin-key", None, {}, 400, "BadRequest",
     "The body must be a JSON object of document fields, got no body"),
    ("POST", "/order", "admin-key", {"number": "1"}, {}, 400, "BadRequest",
     "The body must be a JSON array of documents (objects), got an object"),
    ("POST", "/order", "admin-key", [{"number": "7001"}, 5], {}, 400, "BadRequest",
     "Document 2 of the body must be a JSON object, got a number"),
    ("POST", "/", "admin-key", {"name": "order"}, {}, 400, "BadRequest",
     "The body must be a JSON array of batch lines"),
    ("POST", "/", "admin-key", [{"name": "order", "id": "1", "op": "I", "content": 5}], {},
     400, "BadRequest", "The content of batch line 1 must be a JSON object, got a number"),
    ("POST", "/", "admin-key", [{"name": "order", "id": "1001", "op": "U",
                                 "content": {"_batch": 1}}], {}, 400, "BadRequest",
     "The content of batch line 1 holds the field _batch"),
    ("POST", "/order/_analyze", "admin-key", [1], {}, 400, "BadRequest",
     "The analytic request must be a JSON object, or empty; got an array"),
    ("POST", "/order/_analyze", "admin-key", {"group_by": ["status"]}, {}, 400, "BadRequest",
     "group_by of the analytic request must be a field name (text), got an array"),
    ("GET", "/order", "admin-key", None, {"q": "5"}, 400, "BadRequest",
     "Query parameter q must be a JSON object of field filters or a JSON array"),
    ("GET", "/order", "admin-key", None, {"q": '{"_acl": 1}'}, 400, "BadRequest",
     "Query parameter q holds the field _acl"),
    ("GET", "/order", "admin-key", None, {"catalog": "[[1]]"}, 400, "BadRequest",
     "Query parameter catalog must be a JSON array of field names"),
    ("GET", "/order", "admin-key", None, {"limit": "-1"}, 400, "BadRequest",
     "Query parameter limit must be a whole number, 0 or more, got -1"),
    # a field named after the engine method's own parameter
    ("POST", "/order", "admin-key", [{"self": 1}], {}, 400, "BadRequestError",
     "Unknown field self for Order"),
    ("GET", "/order", "admin-key", None, {"q": '{"cls": 1}'}, 400, "BadRequestError",
     "Unknown field cls for Order"),
])
def test_refusals_are_one_json_shape_in_plain_words(api, verb, path, key, body, params,
                                                    status, kind, message):
    before = snapshot(api)
    raw = None if body is None else json.dumps(body).encode()
    error = error_of(api(verb, path, key, raw=raw, **params), status)
    assert error["type"] == kind and message in error["message"], error
    assert snapshot(api) == before


# ----- bounded input

DEEP = "[" * 1000 + "]" * 1000


@pytest.mark.parametrize("verb, path, raw, params, message", [
    ("POST", "/order", DEEP, {}, "Request body is nested more than 64 levels deep"),
    ("GET", "/order", None, {"q": DEEP}, "Query parameter q is nested more than 64 levels"),
    ("GET", "/order", None, {"catalog": DEEP}, "Query parameter catalog is nested more"),
    ("POST", "/order/_/export", '{"a":' * 1000 + "1" + "}" * 1000, {}, "nested more than 64"),
    ("POST", "/order", "[" * 65 + "]" * 65, {}, "nested more than 64 levels deep"),
    ("POST", "/order", "[" * 100000, {}, "Request body is"),     # unbalanced, beyond any stack
    ("POST", "/order", '[{"number": "7001", "total": NaN}]', {}, "NaN is not a JSON number"),
    ("POST", "/order", '[{"number": "7001", "total": Infinity}]', {}, "Infinity is not"),
    ("PATCH", "/order/_id/1001", '{"total": -Infinity}', {}, "-Infinity is not a JSON number"),
    ("PATCH", "/order/_id/1001", '{"total": 1e999}', {}, "1e999 is beyond the range"),
    ("GET", "/order", None, {"q": '{"total": NaN}'}, "NaN is not a JSON number"),
])
def test_json_too_deep_or_not_finite_is_refused(api, verb, path, raw, params, message):
    before = snapshot(api)
    raw = raw.encode() if isinstance(raw, str) else raw
    error = error_of(api(verb, path, raw=raw, **params), 400)
    assert message in error["message"], error
    assert snapshot(api) == before


def test_nesting_up_to_the_limit_is_read(api):
    answer = api("POST", "/order/_/export", raw=('{"a":' * 63 + "1" + "}" * 63).encode())
    assert answer.status_code == 200, answer.text


@pytest.mark.parametrize("params", [
    "q=%7B%7D&q=%5B%5D", "limit=1&limit=2", "catalog=%5B%5D&catalog=%5B%5D", "lazy=1&lazy=1",
])
def test_repeated_query_parameters_are_refused(api, params):
    url = f"{api.base_url}/order?{params}"
    answer = api.__class__(url)("GET", "")
    name = params.split("=", 1)[0]
    assert error_of(answer, 400)["message"] == f"Query parameter {name} is given more than once"


def test_sums_beyond_json_numbers_are_never_sent(api):
    api.ok("POST", "/order", body=[{"number": "8001", "total": 1.5e308},
                                   {"number": "8002", "total": 1.5e308}])
    answer = api("POST", "/order/_analyze", body={"sum": "total"})
    assert error_of(answer, 422)["type"] == "UnrepresentableResult"
    json.loads(answer.text, parse_constant=refuse)       # strict JSON: no NaN, no Infinity


def refuse(name):
    raise AssertionError(f"{name} sent")


class Everyone:
    """Every key may do everything: the size tests need no authorization service."""

    def acl_for(self, api_key):
        return Acl(content=["*"])


@pytest.fixture
def small_bodies():
    with demo_over(Everyone(), max_body_bytes=1000) as client:
        yield client


def test_bodies_over_the_limit_answer_413_and_are_not_stored(small_bodies):
    at_limit = json.dumps([{"number": "7001", "internal_note": "x" * 940}]).encode()
    assert len(at_limit) <= 1000
    assert small_bodies("POST", "/order", raw=at_limit).status_code == 200
    over = json.dumps([{"number": "7002", "internal_note": "x" * 1000}]).encode()
    error = error_of(small_bodies("POST", "/order", raw=over), 413)
    assert error == {"type": "RequestEntityTooLarge",
                     "message": "The body is larger than the limit of 1000 bytes"}
    assert small_bodies("GET", "/order/_id/7002").status_code == 404


def test_chunked_body_over_the_limit_answers_413(small_bodies):
    """Without a Content-Length the limit holds while the body is read."""
    host, port = small_bodies.base_url.split("//")[1].split("/")[0].split(":")
    connection = http.client.HTTPConnection(host, int(port), timeout=10)
    chunks = iter([b'[{"number": "7003", "internal_note": "', b"x" * 2000, b'"}]'])
    try:
        connection.request("POST", "/api/v1/order", body=chunks, encode_chunked=True,
                           headers={"X-API-Key": "k", "Transfer-Encoding": "chunked"})
        answer = connection.getresponse()
        status, kind, body = answer.status, answer.getheader("Content-Type"), answer.read()
    finally:
        connection.close()
    assert (status, kind, json.loads(body)["type"]) == (413, JSON, "RequestEntityTooLarge")
    assert small_bodies("GET", "/order/_id/7003").status_code == 404


def test_default_limit_refuses_a_large_body(api):
    body = b"[" + b'"' + b"x" * (5 * 1024 * 1024) + b'"]'
    assert error_of(api("POST", "/order", raw=body), 413)["type"] == "RequestEntityTooLarge"


# ----- the OpenAPI document

def test_openapi_document_needs_no_key_and_names_every_route(api):
    answer = api("GET", "/openapi.json", key=None)
    assert answer.status_code == 200 and answer.headers["Content-Type"] == JSON
    document = answer.json()
    assert document["openapi"].startswith("3.1")
    assert document["components"]["securitySchemes"]["ApiKey"] == {
        "type": "apiKey", "in": "header", "name": "X-API-Key"}
    operations = {(verb.upper(), path.removeprefix("/api/v1"))
                  for path, item in document["paths"].items() for verb in item}
    assert operations == {
        ("POST", "/"), ("GET", "/openapi.json"), ("GET", "/healthz"), ("GET", "/{resource}"),
        ("POST", "/{resource}"), ("DELETE", "/{resource}"), ("POST", "/{resource}/_analyze"),
        ("POST", "/{resource}/_/{action}"), ("POST", "/{resource}/_id/{id}/_/{action}"),
        *((verb, "/{resource}/_id/{id}") for verb in ("GET", "POST", "PUT", "PATCH", "DELETE"))}


def test_the_health_route_is_open_documented_and_keeps_the_contract():
    """The health check, beside the URL model, needs no key, is in the OpenAPI document,
    and answers OPTIONS and other verbs like every path."""
    app = create_app(make_sample_engine("health").classes, acl_source=None)
    client = app.test_client()
    assert client.get("/healthz").get_json() == {"status": "ok"}
    document = client.get("/api/v1/openapi.json").get_json()
    assert document["paths"]["/healthz"]["get"]["security"] == []
    options = client.options("/healthz")
    assert (options.status_code, options.headers["Allow"]) == (204, "GET, HEAD, OPTIONS")
    assert "Content-Type" not in options.headers
    refused = client.post("/healthz")
    assert (refused.status_code, refused.headers["Allow"]) == (405, "GET, HEAD, OPTIONS")
    assert refused.get_json()["type"] == "MethodNotAllowed"
