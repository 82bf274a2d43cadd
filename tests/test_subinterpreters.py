"""Both modules in isolated sub-interpreters, each with its own GIL (3.12+).

From 3.14, sub-interpreters are public (concurrent.interpreters); before,
the interpreter's own module is private and changed between 3.12 and 3.13,
so each version is driven through its own."""

import sys
import textwrap
import threading

import pytest

if sys.version_info < (3, 12):
    pytest.skip("sub-interpreters with their own GIL need 3.12", allow_module_level=True)

if sys.version_info >= (3, 14):
    from concurrent import interpreters

    import _interpreters  # only to read the configuration

    def run_isolated(script):
        interp = interpreters.create()  # isolated: own GIL, strict imports
        try:
            assert _interpreters.get_config(interp.id).gil == "own"
            interp.exec(script)  # ExecutionFailed carries the inner trace
        finally:
            interp.close()
elif sys.version_info >= (3, 13):
    import _interpreters

    def run_isolated(script):
        interp = _interpreters.create("isolated")
        try:
            assert _interpreters.get_config(interp).gil == "own"
            failure = _interpreters.run_string(interp, script)
        finally:
            _interpreters.destroy(interp)
        assert failure is None, failure.errdisplay
else:
    import _xxsubinterpreters as _interpreters

    def run_isolated(script):
        interp = _interpreters.create(isolated=True)  # own GIL, strict imports
        try:
            _interpreters.run_string(interp, script)
        finally:
            _interpreters.destroy(interp)


REST_SCRIPT = textwrap.dedent("""
    from qen_api import rest
    from qen_engine import Acl
    from qen_engine.samples import make_sample_engine

    Order = make_sample_engine("sub").classes["order"]
    api, acl = rest.RestApi, Acl(["*"])
    body, status = api.document_get(Order, "/_id/1001", acl=acl, catalog={"number": True})
    assert (body, status) == ({"_id": "1001", "number": "1001"}, 200), (body, status)
    body, status = api.document_patch(Order, {"status": "sent"}, None, "/_id/1001", acl=acl)
    assert status == 200 and Order.load("1001").status == "sent"
    body, status = api.document_get(Order, "/_id/9999", acl=acl)
    assert (body["type"], status) == ("NotFoundError", 404)
    assert body["trace"].rstrip().endswith("the document Order//_id/9999"), body["trace"]
    body, status = api.document_get(Order)
    assert (body["type"], status) == ("TypeError", 400)
    def document_get(cls, doc_class, doc_path, acl=None, catalog=None, lazy=True,
                     show_hidden=False):
        pass
    document_get.__qualname__ = "RestApi.document_get"
    try:
        document_get(api, Order)
    except TypeError as error:  # this interpreter's own words
        assert body["message"] == str(error), body
    body, status = api.action_post(Order, None, "/_id/1001", "status/approve", acl=acl)
    try:
        a, b = None
    except TypeError as error:
        assert (body["type"], body["message"], status) == ("TypeError", str(error), 400), body
    assert api.document_get.__func__.__annotations__["doc_path"] is str
    result, owner, name = api.action_post(Order, None, "/_id/1001", "lines/L1/approve", acl=acl)
    assert (result["approved"], owner.__name__, name) == (True, "Line", "approve")
    body, status = api.action_post(Order, None, "/_id/1001", "nosuch", acl=acl)
    assert (body["type"], status) == ("NotFoundError", 404)
    assert body["trace"].startswith("Traceback (most recent call last):")
    class Sub(api):
        pass
    assert Sub.document_get(Order, "/_id/1002", acl=acl)[1] == 200
""")

# Looks an API up over HTTP at the service on 127.0.0.1 given as API_ROOT.
PERMGATE_SCRIPT = textwrap.dedent("""
    from qen_api.permgate import Permgate

    gate = Permgate(api_root=API_ROOT, app_name="sub")
    assert gate.get_api_acl("key", "api-1") == ({"id": "api-1"}, 200)
    answer = gate.get_api_acl("key", "api-2")
    assert answer == ({"message": "API ID api-2 and api-1 don't match"}, 401), answer
""")


def test_rest_in_an_isolated_interpreter(rest):
    run_isolated(REST_SCRIPT)
    # The main interpreter's module is untouched.
    assert rest.RestApi._parse_catalog('{"a": 1}') == {"a": 1}


@pytest.mark.skipif(sys.version_info < (3, 13),
                    reason="3.12.1 aborts destroying an isolated interpreter that imported ssl")
def test_permgate_in_an_isolated_interpreter(server):
    server.reply(200, {"id": "api-1"})
    run_isolated(f"API_ROOT = {server.api_root!r}\n" + PERMGATE_SCRIPT)
    assert [r.json for r in server.requests] == [{"api_key": "key", "app_name": "sub"}] * 2


def test_interpreters_run_side_by_side():
    errors = []

    def run():
        try:
            for _ in range(3):
                run_isolated(REST_SCRIPT)
        except BaseException as error:  # noqa: BLE001 - reported below
            errors.append(error)

    threads = [threading.Thread(target=run) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
