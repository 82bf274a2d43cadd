"""RestApi.action_post: collection actions and document actions."""

import sys

import pytest

from fake_engine import Acl
from twins import python_error


def error(result):
    body, status = result
    return body["type"], body["message"], status


@pytest.fixture
def Order(fake):
    return fake.doc_class("Order")


@pytest.fixture
def Api(rest, fake):
    """RestApi whose document resolution answers `Api.found` and records its calls."""

    class Api(rest.RestApi):
        found = None
        resolved = []

        @classmethod
        def _get_document_from_path(cls, *args, **kwargs):
            cls.resolved.append((args, kwargs))
            return cls.found

    return Api


class Recording(dict):
    """A mapping that records its `get` calls."""

    gets = []

    def get(self, *args, **kwargs):
        Recording.gets.append((args, kwargs))
        return super().get(*args, **kwargs)


# ----- collection actions

@pytest.mark.parametrize("actions, public", [
    ({"export": {"public": True}}, True),
    ({"export": {"public": 1}}, True),
    ({"export": {"public": False}}, False),
    ({"export": {"public": ""}}, False),
    ({"export": {"description": "all orders"}}, False),
    ({"purge": {"public": True}}, False),
    ({}, False),
])
def test_public_flag_decides_the_check(api, fake, log, actions, public):
    Order = fake.doc_class("Order", get_actions=actions)
    acl = Acl()
    payload = {"status": "new"}
    result = api.action_post(Order, payload, "", "export", acl=acl)
    assert result == ("collection-result", Order, "export") and result[1] is Order
    check = [] if public else [("check_acl", (), (("acl", acl), ("act", "action.export")))]
    assert [(c.name, c.args, c.kwargs) for c in log] == [
        ("get_actions", (), ()),
        *check,
        ("collection_action", (), (("action_name", "export"), ("acl", acl), ("payload", payload))),
    ]
    assert all(c.target is Order for c in log)


def test_description_lookups_are_positional(api, fake, log):
    Recording.gets = []
    Order = fake.doc_class("Order", get_actions=Recording(export=Recording(public=True)))
    api.action_post(Order, None, "", "export")
    assert Recording.gets == [(("export", {}), {}), (("public", False), {})]


def test_collection_refusal_stops_the_action(api, fake, log):
    Order = fake.doc_class("Order", check_acl=fake.AuthorizationError("no grant"))
    assert error(api.action_post(Order, {}, "", "purge", acl=Acl())) == (
        "AuthorizationError", "no grant", 403)
    assert "collection_action" not in [c.name for c in log]


@pytest.mark.parametrize("action_path, kind", [(5, "int"), (None, "NoneType")])
def test_act_needs_a_text_action_name(api, Order, log, action_path, kind):
    assert error(api.action_post(Order, {}, "", action_path)) == (
        "TypeError", f'can only concatenate str (not "{kind}") to str', 400)


def test_empty_acl_reaches_the_engine(api, fake, log):
    Order = fake.doc_class("Order", get_actions={"export": {"public": True}})
    empty = Acl([])
    assert api.action_post(Order, {}, "", "export", acl=empty)[0] == "collection-result"
    assert fake.calls("collection_action")[0].kw["acl"] is empty


def test_engine_errors_pass_to_the_wrapper(api, fake, log):
    Order = fake.doc_class("Order", get_actions=KeyError("boom"))
    with pytest.raises(KeyError):
        api.action_post(Order, {}, "", "export")
    Order = fake.doc_class("Order", collection_action=fake.ConflictError("busy"))
    assert error(api.action_post(Order, {}, "", "export")) == ("ConflictError", "busy", 409)


# ----- document actions

@pytest.fixture
def order(fake, Order):
    Address = fake.doc_class("Address", base=fake.Base, doc_script={"action": "address-result"})
    return Order(address=Address(), title="T")


def test_document_action_on_an_embedded_object(Api, fake, Order, order, log):
    Api.found = order
    acl = Acl()
    payload = {"note": "ok"}
    result = Api.action_post(Order, payload, "/_id/7", "address/approve", acl=acl)
    assert result == ("address-result", type(order.address), "approve")
    assert Api.resolved == [((Order, "/_id/7", acl), {})]
    assert [(c.target, c.name, c.args, c.kwargs) for c in log] == [
        (order, "check_acl", (), (("acl", acl), ("act", "action.approve"), ("doc", order))),
        (order.address, "action", (),
         (("action_name", "approve"), ("acl", acl), ("payload", payload))),
    ]


def test_document_action_on_the_document(Api, fake, Order, order, log):
    Api.found = order
    assert Api.action_post(Order, {}, "/_id/7", "approve") == ("action-result", Order, "approve")


def test_document_action_is_checked_even_when_public(Api, fake, order, log):
    Order = fake.doc_class("Order", get_actions={"approve": {"public": True}})
    Api.found = order
    Api.action_post(Order, {}, "/_id/7", "approve", acl=Acl([]))
    assert [c.name for c in log] == ["check_acl", "action"]


def test_missing_document(Api, Order, log):
    Api.found = None
    assert error(Api.action_post(Order, {}, "/_id/7", "approve")) == (
        "NotFoundError", "Cannot find the document Order//_id/7", 404)
    assert log == []


def test_only_the_empty_text_selects_a_collection_action(Api, Order, order, log):
    Api.found = order
    Api.action_post(Order, {}, None, "approve")
    assert Api.resolved == [((Order, None, None), {})]
    assert "collection_action" not in [c.name for c in log]


def test_walk_is_a_call_through_the_class(rest, Api, Order, order, log):
    walked = []

    class Walking(Api):
        @classmethod
        def _get_method_from_path(cls, *args, **kwargs):
            walked.append((args, kwargs))
            return rest.RestApi._get_method_from_path.__func__(cls, *args, **kwargs)

    Walking.found = order
    acl = Acl()
    Walking.action_post(Order, {}, "/_id/7", "address/approve", acl=acl)
    assert walked == [((order, "address/approve", acl), {}),
                      ((order.address, "approve", acl), {})]


@pytest.mark.parametrize("reached", [
    None, ("only",), (1, 2, 3), [1, 2, 3], iter([1, 2, 3]), "abc", {1: 1, 2: 2, 3: 3}],
    ids=["none", "one", "three", "list", "iterator", "text", "dict"])
def test_walk_result_is_unpacked_as_a_pair(Api, Order, order, log, reached):
    """Unpacked as Python unpacks it: the running interpreter's error."""
    class Walking(Api):
        @classmethod
        def _get_method_from_path(cls, *args):
            return reached

    Walking.found = order
    expected = python_error("obj, name = reached", reached=reached)
    if isinstance(reached, type(iter([]))):
        reached = iter([1, 2, 3])  # the reference used up the first
    assert error(Walking.action_post(Order, {}, "/_id/7", "x")) == (*expected, 400)
    assert log == []


@pytest.mark.parametrize("action_path, kind, message, status", [
    ("title/approve", *python_error("obj, name = None"), 400),
    ("missing/approve", "BadRequestError",
     "field missing not found for parsing missing/approve", 400),
])
def test_walk_failures_come_back_as_pairs(Api, Order, order, log, action_path, kind, message,
                                          status):
    Api.found = order
    assert error(Api.action_post(Order, {}, "/_id/7", action_path)) == (kind, message, status)
    assert log == []


def test_document_refusal_stops_the_action(Api, fake, Order, log):
    Api.found = Order(title="T")
    Api.found.script["check_acl"] = fake.AuthorizationError("denied")
    assert error(Api.action_post(Order, {}, "/_id/7", "approve")) == (
        "AuthorizationError", "denied", 403)
    assert [c.name for c in log] == ["check_acl"]


def test_reference_counts_unchanged(Api, fake, Order, order, log):
    acl = Acl()
    payload = {"a": 1}
    Public = fake.doc_class("Public", get_actions={"export": {"public": True}})
    Api.found = order
    watched = [acl, payload, Order, Public, order, order.address]

    def run():
        Api.action_post(Order, payload, "", "export", acl=acl)
        Api.action_post(Public, payload, "", "export", acl=acl)
        Api.action_post(Order, payload, "/_id/7", "address/approve", acl=acl)
        Api.action_post(Order, payload, "/_id/7", "title/approve", acl=acl)
        Api.action_post(Order, payload, "/_id/7", "missing/approve", acl=acl)
        Api.resolved.clear()
        log.clear()

    run()
    before = [sys.getrefcount(o) for o in watched]
    for _ in range(200):
        run()
    assert [sys.getrefcount(o) for o in watched] == before


# ----- names the walk keeps from one call to the next

FIELDS = ["address", "adresse", "addrèss", "地址", "a😀"] + [f"f{i}" for i in range(10)]
ACTIONS = ["approve", "批准", "apprové", "ok😀", ""] + [f"a{i}" for i in range(10)]


def test_many_walks_keep_their_names_apart(Api, fake, Order, log):
    # More names than the walk keeps, of every string width and mixed within
    # one path, each walked several times.
    Embedded = fake.doc_class("Embedded", base=fake.Base)
    order = Order(**{field: Embedded() for field in FIELDS})
    Api.found = order
    for _ in range(3):
        for field, action in zip(FIELDS, ACTIONS):
            log.clear()
            result = Api.action_post(Order, {}, "/_id/7", f"{field}/{action}")
            check, run = log
            assert check.kw["act"] == "action." + action
            assert run.target is getattr(order, field) and run.kw["action_name"] == action
            assert result[2] == action


def test_action_name_outlives_its_place_among_recent_names(rest, Api, fake, Order, log):
    Embedded = fake.doc_class("Embedded", base=fake.Base)
    order = Order(address=Embedded(), **{f"f{i}": Embedded() for i in range(20)})
    walk = rest.RestApi._get_method_from_path.__func__

    class Busy(Api):
        @classmethod
        def _get_method_from_path(cls, doc, path, acl=None):
            reached = walk(cls, doc, path, acl)
            if doc is order:  # other walks push the first one's names out
                for i in range(20):
                    walk(cls, order, f"f{i}/other{i}", acl)
            return reached

    Busy.found = order
    for _ in range(2):
        log.clear()
        assert Busy.action_post(Order, {}, "/_id/7", "address/approve")[2] == "approve"
        assert fake.calls("check_acl")[0].kw["act"] == "action.approve"
