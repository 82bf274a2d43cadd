"""The OpenAPI 3.1 document of the service, built from the collections it serves.

Written out by hand, route by route, as routes.py answers: each answer's status
and JSON schema, the error body that every non-2xx answer carries, and the
API-key scheme. Documents are described generically (an object with `_id`):
their fields are the engine classes' own.
"""

ERROR = {"$ref": "#/components/schemas/Error"}
NAME = r"^[^/.][^/]*$"            # one path segment, no leading ".": clients fold "." and ".." away

DESCRIPTIONS = {
    400: "The request is malformed: a parameter, the body's JSON or its shape",
    401: "No X-API-Key header, or a key the authorization service does not know",
    403: "The key's ACL does not allow the operation (or the key is revoked)",
    404: "No such resource, document or action",
    409: "The write conflicts with a stored document",
    413: "The body is larger than the service's limit (checked on every request)",
    422: "The result holds a number that JSON cannot carry",
    500: "An unexpected failure (logged); the body never holds its detail",
    502: "The authorization service gave an answer the service cannot read",
    503: "The authorization service or the store does not answer",
}


def openapi_document(resources, prefix, health, max_body_bytes=None):
    """The document for collections named `resources` under `prefix`, and the health
    route at `health`."""
    paths = {
        f"{prefix}/": {"post": _root()},
        f"{prefix}/openapi.json": {"get": _openapi()},
        f"{prefix}/{{resource}}": {"get": _search(), "post": _create(), "delete": _empty()},
        f"{prefix}/{{resource}}/_analyze": {"post": _analyze()},
        f"{prefix}/{{resource}}/_/{{action}}": {"post": _action("collection_action")},
        f"{prefix}/{{resource}}/_id/{{id}}": {
            "get": _read(), "post": _doc_write("document_post", "Create the document at "
                                              "this path, when none is there", 409),
            "put": _doc_write("document_put", "Replace the document (create it with "
                                              "create=true)", 409, [_flag("create")]),
            "patch": _doc_write("document_patch", "Update some fields of the document",
                                None, [_catalog()]),
            "delete": _remove()},
        f"{prefix}/{{resource}}/_id/{{id}}/_/{{action}}": {"post": _action("document_action")},
    }
    paths[health] = {"get": _health()}
    limit = f" Bodies are limited to {max_body_bytes} bytes (413)." if max_body_bytes else ""
    return {
        "openapi": "3.1.0",
        "info": {"title": "qen_api service", "version": "1",
                 "description": INFO + limit},
        "paths": paths,
        "components": {
            "parameters": {"resource": {"name": "resource", "in": "path", "required": True,
                                        "schema": {"type": "string", "enum": list(resources)},
                                        "description": "The collection (any case)"},
                           "id": {"name": "id", "in": "path", "required": True,
                                  "schema": {"type": "string", "pattern": NAME},
                                  "description": "The document's id"},
                           "action": {"name": "action", "in": "path", "required": True,
                                      "schema": {"type": "string", "pattern": NAME},
                                      "description": "The action's name"}},
            "schemas": SCHEMAS,
            "securitySchemes": {"ApiKey": {"type": "apiKey", "in": "header",
                                           "name": "X-API-Key"}},
        },
        "security": [{"ApiKey": []}],
    }


INFO = (
    "The document store over HTTP. Every answer is JSON; every error answer is "
    '{"type", "message"}. HEAD on a path answers as GET without a body and never writes; '
    "OPTIONS answers 204 with the path's verbs in Allow; other verbs answer 405 with Allow. "
    "A document may also be addressed by field/value pairs, /{resource}/{field}/{value}..., "
    "and an action below a document by a field path, /_/{field}/{member}/{action}. A query "
    "parameter given twice, JSON nested more than 64 levels deep, and NaN or Infinity are "
    "refused (400).")

_DOC = {"$ref": "#/components/schemas/Document"}
SCHEMAS = {
    "Error": {"type": "object", "required": ["type", "message"],
              "properties": {"type": {"type": "string"}, "message": {"type": "string"},
                             "trace": {"type": "string",
                                       "description": "only with --debug-traces"}}},
    "Document": {"type": "object", "required": ["_id"],
                 "properties": {"_id": {"type": "string"}},
                 "description": "A document in display form: its id and the fields shown"},
    "DocumentFields": {"type": "object", "propertyNames": {"pattern": "^([^_]|_id$)"},
                       "description": "Document fields in display form (names beginning "
                                      "with _ are reserved, but _id)"},
    "DeleteResult": {"type": "object",
                     "properties": {"result": {"type": "integer"},
                                    "collection": {"type": "string"},
                                    "id": {"type": "string"}},
                     "description": "One document deleted (a cascade deletes several)"},
    "CollectionDeletion": {
        "type": "object", "required": ["collection", "drop", "deleted", "ignored"],
        "properties": {
            "collection": {"type": "string"}, "drop": {"type": "boolean"},
            "deleted": {"type": "array", "items": {"$ref": "#/components/schemas/DeleteResult"}},
            "ignored": {"type": "object", "description": "collection -> status -> count of "
                                                         "documents not deleted",
                        "additionalProperties": {"type": "object",
                                                 "additionalProperties": {"type": "integer"}}}}},
    "ActionAnswer": {"type": "object", "required": ["result", "class", "action"],
                     "properties": {"result": {"description": "what the action returned"},
                                    "class": {"type": "string"}, "action": {"type": "string"}}},
    "BatchLine": {
        "type": "object", "required": ["name", "id", "op"],
        "properties": {"name": {"type": "string", "description": "the collection"},
                       "id": {"type": "string"},
                       "op": {"enum": ["I", "S", "U", "D"],
                              "description": "insert, save, update, delete"},
                       "content": {"$ref": "#/components/schemas/DocumentFields"}}},
    "AnalyticRequest": {
        "type": "object", "additionalProperties": False,
        "properties": {"filter": {"$ref": "#/components/schemas/DocumentFields"},
                       "group_by": {"type": "string"}, "sum": {"type": "string"}}},
    "Analysis": {
        "type": "object", "required": ["count"],
        "properties": {"count": {"type": "integer"}, "sum": {"type": "number"},
                       "groups": {"type": "array", "items": {
                           "type": "object", "required": ["value", "count"],
                           "properties": {"value": {}, "count": {"type": "integer"},
                                          "sum": {"type": "number"}}}}}},
    "Health": {"type": "object", "required": ["status"],
               "properties": {"status": {"const": "ok"}}},
}


# ----- pieces of operations

def _json(schema):
    return {"content": {"application/json": {"schema": schema}}}


def _answers(ok, *errors, keyed=True, links=None):
    """Responses: `ok` ({status: (description, schema or None)}) and the error statuses;
    a keyed operation adds the key's and the lookup's. `links` go on the 200. Any
    request may carry a body too large (413), even where none is read."""
    statuses = set(errors) | {400, 413, 500}
    if keyed:
        statuses |= {401, 403, 502, 503}
    responses = {str(status): {"description": text, **({} if schema is None else _json(schema))}
                 for status, (text, schema) in ok.items()}
    for status in sorted(statuses):
        responses[str(status)] = {"description": DESCRIPTIONS[status], **_json(ERROR)}
    if links:
        responses["200"]["links"] = links
    return responses


def _ref(name):
    return {"$ref": f"#/components/parameters/{name}"}


def _flag(name, text=None):
    return {"name": name, "in": "query", "required": False, "schema": {"type": "boolean"},
            "description": text or f"{name}: 1/true/yes or 0/false/no"}


def _catalog():
    return {"name": "catalog", "in": "query", "required": False,
            "description": "Which fields to show: an array of names, or an object of name -> "
                           "true/false or that field's own catalog",
            "content": {"application/json": {"schema": {"anyOf": [
                {"type": "array", "items": {"type": "string"}},
                {"type": "object", "additionalProperties": {"type": ["boolean", "array",
                                                                     "object"]}}]}}}}


def _body(schema, required=True):
    return {"required": required, **_json(schema)}


def _root():
    return {"operationId": "batch", "summary": "Write to several collections at once",
            "description": "The lines are registered in one batch and committed together: "
                           "all or nothing. A failed commit answers 409 and writes nothing.",
            "requestBody": _body({"type": "array",
                                  "items": {"$ref": "#/components/schemas/BatchLine"}}),
            "responses": _answers({200: ("Committed; the body is the empty text",
                                         {"const": ""})}, 409)}


def _openapi():
    return {"operationId": "openapi", "summary": "This document", "security": [],
            "responses": _answers({200: ("The OpenAPI document", {"type": "object"})},
                                  keyed=False)}


def _health():
    return {"operationId": "health", "summary": "Whether the service and its store answer",
            "security": [],
            "responses": _answers({200: ("The store answers", SCHEMAS["Health"])}, 503,
                                  keyed=False)}


def _search():
    documents = {"type": "array", "items": _DOC}
    ids = {"type": "array", "items": {"type": "string"}}
    return {
        "operationId": "collection_get", "summary": "Search the collection",
        "description": "At most `limit` documents: 50 by default, 1000 ids with id_only.",
        "parameters": [
            _ref("resource"),
            {"name": "q", "in": "query", "required": False,
             "description": "Field filters (an object) or document ids (an array)",
             "content": {"application/json": {"schema": {"anyOf": [
                 {"$ref": "#/components/schemas/DocumentFields"},
                 {"type": "array", "items": {"type": "string"}}]}}}},
            {"name": "limit", "in": "query", "required": False,
             "schema": {"type": "integer", "minimum": 0}},
            _flag("id_only", "Only the ids; with an id list as q the answer is 204"),
            _catalog(), _flag("lazy"), _flag("show_hidden")],
        "responses": _answers({200: ("The documents found, or their ids",
                                     {"anyOf": [documents, ids]}),
                               204: ("An id list with id_only: nothing to send", None)}, 404,
                              links=_first_document_links())}


def _create():
    return {"operationId": "collection_post", "summary": "Create documents",
            "description": "Each document is saved in turn: not atomic, the documents before "
                           "a failing one stay saved.",
            "parameters": [_ref("resource")],
            "requestBody": _body({"type": "array",
                                  "items": {"$ref": "#/components/schemas/DocumentFields"}}),
            "responses": _answers({200: ("The saved documents",
                                         {"type": "array", "items": _DOC})}, 404, 409,
                                  links=_first_document_links())}


DOCUMENT_OPERATIONS = ("document_get", "document_patch", "document_put", "document_delete",
                       "document_action")


def _first_document_links():
    """Links from a list of documents to the operations on its first one."""
    return {f"First{operation.title().replace('_', '')}": {
        "operationId": operation,
        "parameters": {"resource": "$request.path.resource", "id": "$response.body#/0/_id"}}
        for operation in DOCUMENT_OPERATIONS}


def _empty():
    return {"operationId": "collection_delete", "summary": "Delete every document",
            "parameters": [_ref("resource"),
                           _flag("drop", "Drop the collection at once (nothing cascades)")],
            "responses": _answers({200: ("What was deleted",
                                         {"$ref": "#/components/schemas/CollectionDeletion"})},
                                  404)}


def _analyze():
    return {"operationId": "collection_analyze", "summary": "Count and sum over the collection",
            "parameters": [_ref("resource")],
            "requestBody": _body({"$ref": "#/components/schemas/AnalyticRequest"}, False),
            "responses": _answers({200: ("The counts", {"$ref": "#/components/schemas/Analysis"})},
                                  404, 422)}


def _action(operation_id):
    on = "the collection" if operation_id == "collection_action" else "the document"
    params = [_ref("resource")] + ([] if on == "the collection" else [_ref("id")])
    return {"operationId": operation_id, "summary": f"Run an action of {on}",
            "parameters": params + [_ref("action")],
            "requestBody": _body({"type": "object", "description": "the action's input"}, False),
            "responses": _answers({200: ("What the action returned",
                                         {"$ref": "#/components/schemas/ActionAnswer"})},
                                  404, 422)}


def _read():
    return {"operationId": "document_get", "summary": "Read the document",
            "parameters": [_ref("resource"), _ref("id"), _catalog(), _flag("lazy"),
                           _flag("show_hidden")],
            "responses": _answers({200: ("The document", _DOC)}, 404)}


def _doc_write(operation_id, summary, conflict, extra=()):
    errors = (404,) + ((conflict,) if conflict else ())
    return {"operationId": operation_id, "summary": summary,
            "parameters": [_ref("resource"), _ref("id"), *extra],
            "requestBody": _body({"$ref": "#/components/schemas/DocumentFields"}),
            "responses": _answers({200: ("The document as stored", _DOC)}, *errors)}


def _remove():
    return {"operationId": "document_delete", "summary": "Delete the document (and what "
                                                         "cascades from it)",
            "parameters": [_ref("resource"), _ref("id")],
            "responses": _answers({200: ("The documents deleted", {
                "type": "array", "items": {"$ref": "#/components/schemas/DeleteResult"}})}, 404)}
