"""The Flask app: the URL model of `RestApi`, one route per URL level.

    POST   /api/v1/                              root_post (batch)
    GET    /api/v1/<resource>                    collection_get
    POST   /api/v1/<resource>                    collection_post
    DELETE /api/v1/<resource>                    collection_delete
    POST   /api/v1/<resource>/_analyze           collection_analyze
    GET    /api/v1/<resource>/<path_to_doc>      document_get
    POST   /api/v1/<resource>/<path_to_doc>      document_post
    DELETE /api/v1/<resource>/<path_to_doc>      document_delete
    PUT    /api/v1/<resource>/<path_to_doc>      document_put
    PATCH  /api/v1/<resource>/<path_to_doc>      document_patch
    POST   /api/v1/<resource>/<path_to_doc>/_/<field_path>/<action>   action_post
    POST   /api/v1/<resource>/_/<action>         action_post, collection action
    GET    /api/v1/openapi.json                  the OpenAPI document (no key)

`_analyze` cannot name a document: a one-piece document path has no
field/value pair, and field names beginning with "_" are never criteria.

Verbs are decided here, not by the router: a path's level (root, collection,
analysis, action, document) fixes the verbs it takes. HEAD is GET without the
body and never writes; OPTIONS answers 204 with the verbs in Allow; any other
verb answers 405 with Allow. Every answer is JSON, and every error answer is
{"type", "message"}.
"""

import json
import logging
import traceback

from flask import Flask, Response, current_app, g, request
from qen_api.rest import RestApi
from qen_engine import StoreUnavailableError
from werkzeug.exceptions import HTTPException
from werkzeug.routing import Rule

from .access import API_KEY_HEADER
from .openapi import openapi_document
from .params import (RequestError, allow_only, analytic_body, batch_body, catalog_param,
                     document_body, document_list_body, flag, optional_object_body,
                     refuse_repeated, search_param, whole_number)

PREFIX = "/api/v1"
ANALYZE = "_analyze"
DEBUG_TRACES = "QEN_DEBUG_TRACES"
MAX_BODY_BYTES = 4 * 1024 * 1024
INTERNAL_ERROR = {"type": "InternalServerError", "message": "Internal server error"}
STORE_UNAVAILABLE = {"type": "ServiceUnavailable",
                     "message": "The document store is unavailable; try again later"}
HEALTH = "/healthz"
# Paths answered without an API key.
OPEN_PATHS = frozenset({f"{PREFIX}/openapi.json", HEALTH})
# The verbs each level takes; HEAD (where GET is) and OPTIONS come on top.
VERBS = {"root": ("POST",), "collection": ("GET", "POST", "DELETE"), "analyze": ("POST",),
         "action": ("POST",), "document": ("GET", "POST", "PUT", "PATCH", "DELETE"),
         "openapi": ("GET",)}
ORDER = ("GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS")
# Types of the facade's refusals, which come as bare texts.
REFUSAL_TYPES = {400: "BadRequest", 404: "NotFoundError", 409: "ConflictError"}

log = logging.getLogger("qen_service")


def create_app(classes, acl_source, debug_traces=False, max_body_bytes=MAX_BODY_BYTES,
               health=None):
    """The app over `classes` ({collection name: document class}); callers' ACLs come
    from `acl_source.acl_for(api_key)`. Error traces go to the log, and into the answers
    too with `debug_traces`. A body over `max_body_bytes` answers 413. `GET /healthz`
    calls `health()` (the store's ping, by default that of the classes' engine), which
    raises StoreUnavailableError when the store does not answer."""
    app = Flask("qen_service")
    app.config[DEBUG_TRACES] = debug_traces
    app.config["MAX_CONTENT_LENGTH"] = max_body_bytes
    # No redirects (an HTML 308) for "//" or a missing trailing slash: such paths are
    # matched as they are, or answer a JSON 404.
    app.url_map.merge_slashes = False
    app.url_map.strict_slashes = False
    resources = {cls.__name__.lower(): cls for cls in classes.values()}
    described = openapi_document(sorted(resources), PREFIX, HEALTH, max_body_bytes)

    def add_level(path, endpoint, view):
        # methods=None: the rule matches every verb, and `screen` decides.
        app.url_map.add(Rule(path, endpoint=endpoint, methods=None))
        app.view_functions[endpoint] = view

    ping = health if health is not None else next(iter(classes.values()))._engine.ping

    @app.before_request
    def screen():
        """Verbs, size and parameters are checked before the caller's ACL is looked up."""
        if request.routing_exception is not None:
            return None                   # no such path: dispatch answers it (JSON 404)
        allowed = allowed_verbs(request, resources)
        if request.method == "OPTIONS":
            return no_content({"Allow": ", ".join(allowed)})
        if request.method not in allowed:
            raise RequestError(f"{request.method} is not allowed on this path", 405,
                               "MethodNotAllowed", allowed)
        refuse_repeated(request.args)
        if (request.content_length or 0) > max_body_bytes:
            raise body_too_large(max_body_bytes)
        if request.url_rule.rule not in OPEN_PATHS:
            g.acl = acl_source.acl_for(request.headers.get(API_KEY_HEADER))
        return None

    @app.get(HEALTH)
    def healthz():
        ping()
        return json_response({"status": "ok"}, 200)

    def root():
        allow_only(request.args, ())
        body, status = RestApi.root_post(class_dict=dict(classes),
                                         payload=batch_body(request), acl=g.acl)
        if status == 500 and isinstance(body, str):
            # The commit refused the batch (nothing of it was written): the store as it
            # stands conflicts with it, e.g. an existing id or a missing document.
            return error_response({"type": "BatchFailed", "message": body}, 409)
        return answer((body, status))

    def collection(resource):
        return answer(collection_call(request.method, doc_class_of(resources, resource)))

    def document_level(resource, rest):
        doc_class = doc_class_of(resources, resource)
        level, doc_path, action_path = classify(rest)
        if level == "analyze":
            return answer(analyze_call(doc_class))
        if level == "action":
            return answer(action_call(doc_class, doc_path, action_path))
        return answer(document_call(request.method, doc_class, doc_path))

    def openapi():
        allow_only(request.args, ())
        return json_response(described, 200)

    add_level(f"{PREFIX}/", "root", root)
    add_level(f"{PREFIX}/openapi.json", "openapi", openapi)
    add_level(f"{PREFIX}/<resource>", "collection", collection)
    add_level(f"{PREFIX}/<resource>/<path:rest>", "document", document_level)

    @app.errorhandler(RequestError)
    def refused(error):
        response = error_response(error.body(), error.status)
        if error.allow:
            response.headers["Allow"] = ", ".join(error.allow)
        return response

    @app.errorhandler(StoreUnavailableError)
    def store_unavailable(error):
        # The detail (host, database, driver text) goes to the log only.
        log.error("%s %s: store unavailable: %s", request.method, request.path, error)
        return json_response(STORE_UNAVAILABLE, 503)

    @app.errorhandler(HTTPException)
    def http_error(error):
        if error.code == 413:
            error = body_too_large(max_body_bytes)
            return error_response(error.body(), error.status)
        kind = "".join(error.name.split())  # "Method Not Allowed" -> "MethodNotAllowed"
        message = f"No such path: {request.path}" if error.code == 404 else error.description
        response = json_response({"type": kind, "message": message}, error.code or 500)
        for name, value in error.get_headers():
            if name.lower() != "content-type":
                response.headers[name] = value
        if getattr(error, "valid_methods", None):    # a 405 of a route declared elsewhere
            response.headers["Allow"] = ", ".join(in_order(error.valid_methods))
        return response

    @app.errorhandler(Exception)
    def crashed(error):
        # The exception's text may hold anything (data, paths, addresses): log only.
        log.error("%s %s failed", request.method, request.path, exc_info=error)
        if not debug_traces:
            return json_response(INTERNAL_ERROR, 500)
        trace = "".join(traceback.format_exception(error))
        return json_response({"type": type(error).__name__, "message": str(error),
                              "trace": trace}, 500)

    return app


def allowed_verbs(req, resources):
    """The verbs the matched path takes, OPTIONS included. Other apps' rules (e.g. a
    health route) keep the verbs they were declared with."""
    endpoint = req.url_rule.endpoint
    if endpoint == "document":
        doc_class_of(resources, req.view_args["resource"])
        endpoint = classify(req.view_args["rest"])[0]
    elif endpoint == "collection":
        doc_class_of(resources, req.view_args["resource"])
    allowed = ALLOWED.get(endpoint)
    return allowed if allowed is not None else with_head_and_options(req.url_rule.methods)


def with_head_and_options(verbs):
    """`verbs` in Allow order, with HEAD where GET is, and OPTIONS."""
    verbs = set(verbs) | {"OPTIONS"}
    if "GET" in verbs:
        verbs.add("HEAD")
    return in_order(verbs)


def in_order(verbs):
    """Verbs in the order Allow lists them here: the usual ones first, others after."""
    return tuple(sorted(verbs, key=lambda verb: (ORDER.index(verb) if verb in ORDER
                                                 else len(ORDER), verb)))


# Each level's Allow list, worked out once rather than at every request.
ALLOWED = {level: with_head_and_options(verbs) for level, verbs in VERBS.items()}


def classify(rest):
    """(level, doc_path, action_path) of the path below a resource: "analyze", "action"
    (action_path after the first "/_/"; a path starting "_/" is a collection action,
    doc_path "") or "document" (action_path None)."""
    if rest == ANALYZE:
        return "analyze", None, None
    if rest.startswith("_/"):
        return "action", "", rest[2:]
    doc_path, separator, action_path = rest.partition("/_/")
    if separator:
        return "action", doc_path, action_path
    return "document", doc_path, None


def doc_class_of(resources, resource):
    doc_class = resources.get(resource.lower())
    if doc_class is None:
        raise RequestError(f"Unknown resource {resource}", 404, "NotFoundError")
    return doc_class


def body_too_large(limit):
    return RequestError(f"The body is larger than the limit of {limit} bytes", 413,
                        "RequestEntityTooLarge")


def collection_call(verb, doc_class):
    args = request.args
    if verb in ("GET", "HEAD"):           # HEAD is GET without the body: it never writes
        allow_only(args, ("q", "limit", "id_only", "catalog", "lazy", "show_hidden"))
        return RestApi.collection_get(
            doc_class=doc_class, payload=search_param(args), acl=g.acl,
            limit=whole_number(args, "limit"), id_only=flag(args, "id_only", False),
            catalog=catalog_param(args), **display_flags(args))
    if verb == "POST":
        allow_only(args, ())
        return RestApi.collection_post(doc_class=doc_class, payload=document_list_body(request),
                                       acl=g.acl)
    allow_only(args, ("drop",))
    return RestApi.collection_delete(doc_class=doc_class, acl=g.acl,
                                     drop=flag(args, "drop", False))


def display_flags(args):
    return {"lazy": flag(args, "lazy", True), "show_hidden": flag(args, "show_hidden", False)}


def analyze_call(doc_class):
    allow_only(request.args, ())
    return RestApi.collection_analyze(doc_class=doc_class,
                                      analytic_request=analytic_body(request), acl=g.acl)


def action_call(doc_class, doc_path, action_path):
    allow_only(request.args, ())
    payload = optional_object_body(request, "The body of an action")
    result = RestApi.action_post(doc_class=doc_class, payload=payload,
                                 doc_path=doc_path, action_path=action_path, acl=g.acl)
    if len(result) == 3:                  # the action triple; failures come as a pair
        value, owner, name = result
        return {"result": value, "class": owner.__name__, "action": name}, 200
    return result


def document_call(verb, doc_class, doc_path):
    args, common = request.args, {"doc_class": doc_class, "doc_path": doc_path, "acl": g.acl}
    if verb in ("GET", "HEAD"):           # HEAD is GET without the body: it never writes
        allow_only(args, ("catalog", "lazy", "show_hidden"))
        return RestApi.document_get(**common, catalog=catalog_param(args),
                                    **display_flags(args))
    if verb == "DELETE":
        allow_only(args, ())
        return RestApi.document_delete(**common)
    if verb == "PATCH":
        allow_only(args, ("catalog",))
        return RestApi.document_patch(**common, payload=document_body(request),
                                      catalog=catalog_param(args))
    if verb == "PUT":
        allow_only(args, ("create",))
        return RestApi.document_put(**common, payload=document_body(request),
                                    create=flag(args, "create", False))
    allow_only(args, ())
    return RestApi.document_post(**common, payload=document_body(request))


def answer(pair):
    body, status = pair
    if status == 204:                     # no body by HTTP rule: the id list is not echoed
        return no_content()
    if status >= 400:
        if not isinstance(body, dict):    # the facade's refusals are bare texts
            body = {"type": REFUSAL_TYPES.get(status, "BadRequest"), "message": str(body)}
        return error_response(body, status)
    return json_response(body, status)


def error_response(body, status):
    """An error answer. Its "trace" (server paths and source lines) is logged, and sent
    to the caller only with debug traces on."""
    if "trace" not in body:
        return json_response(body, status)
    log.log(logging.ERROR if status >= 500 else logging.INFO, "%s %s answered %d %s: %s\n%s",
            request.method, request.path, status, body.get("type"), body.get("message"),
            body["trace"])
    if not current_app.config[DEBUG_TRACES]:
        body = {name: value for name, value in body.items() if name != "trace"}
    return json_response(body, status)


NOT_JSON = {"type": "UnrepresentableResult",
            "message": "The result holds a number that JSON cannot carry (NaN, Infinity, or "
                       "an integer of more than 4300 digits)"}


def json_response(body, status):
    """`body` as JSON. A value JSON cannot carry (NaN, Infinity: e.g. a sum that
    overflowed) is never sent: the answer is then a 422 error instead."""
    try:
        text = json.dumps(body, default=_display, allow_nan=False)
    except ValueError:
        text, status = json.dumps(NOT_JSON), 422
    return Response(text, status=status, mimetype="application/json")


def no_content(headers=None):
    """A 204: no body, and so no Content-Type either."""
    response = Response(status=204, headers=headers)
    del response.headers["Content-Type"]
    return response


def _display(value):
    """Engine objects that an action may return, in their display form."""
    if hasattr(value, "get_display_data"):
        return value.get_display_data()
    raise TypeError(f"{type(value).__name__} is not JSON-ready")
