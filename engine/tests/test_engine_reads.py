import pytest

from grants import acl
from qen_engine import AuthorizationError, BadRequestError, Document, Field
from qen_engine.criteria import matches


@pytest.mark.parametrize("args, fields, found", [
    (("1001",), {}, "1001"),
    ((1001,), {}, "1001"),
    (("9999",), {}, None),
    ((), {"number": "1002"}, "1002"),
    ((), {"total": "12"}, "1002"),               # number compared with its text
    ((), {"total": "59.5", "customer": "c1"}, "1001"),
    ((), {"status": "new"}, "1001"),              # several match: the first stored
    ((), {"address.city": "Arlington"}, "1003"),
    ((), {"_id": "1004"}, "1004"),
    ((), {"status": "gone"}, None),
    ((), {}, None),                               # no criteria name no document
    (("1001",), {"status": "cancelled"}, None),   # id and criteria must both hold
])
def test_load(Order, args, fields, found):
    doc = Order.load(*args, _acl=None, **fields)
    assert (doc and doc.get_id()) == found
    if doc:
        assert isinstance(doc, Order)


def test_load_gives_independent_copies(Order):
    first = Order.load("1001")
    first.address.city = "Changed"
    first.lines["L1"].qty = 99
    assert Order.load("1001").address.city == "London"
    assert Order.load("1001").lines["L1"].qty == 2


@pytest.mark.parametrize("ids, kwargs, expected", [
    ((), {}, ["1001", "1002", "1003", "1004"]),
    ((), {"status": "new"}, ["1001", "1004"]),
    ((), {"_limit": 2}, ["1001", "1002"]),
    ((), {"_limit": "1"}, ["1001"]),
    ((), {"_limit": 0}, []),
    (("1003", "1001", "nope", "1003"), {}, ["1003", "1001"]),
    (("1003", "1001"), {"_limit": 1}, ["1003"]),
    (("1003", "1004"), {"status": "new"}, ["1004"]),
    ((), {"customer": "c2", "status": "cancelled"}, ["1003"]),
])
def test_objects(Order, ids, kwargs, expected):
    docs = Order.objects(*ids, _acl=None, **kwargs)
    assert [d.get_id() for d in docs] == expected
    assert list(Order.objects(*ids, _id_only=True, **kwargs)) == expected


@pytest.mark.parametrize("kwargs", [{"_limit": -1}, {"_limit": "x"}, {"_limit": True}, {"colour": "red"}])
def test_objects_refuses(Order, kwargs):
    with pytest.raises(BadRequestError):
        Order.objects(**kwargs)


def test_load_refuses_unknown_field(Order):
    with pytest.raises(BadRequestError) as refused:
        Order.load(ID="42")
    assert refused.value.message == "Unknown field ID for Order"


@pytest.mark.parametrize("request_, answer", [
    (None, {"count": 4}),
    ({}, {"count": 4}),
    ({"filter": {"customer": "c1"}}, {"count": 2}),
    ({"sum": "total"}, {"count": 4, "sum": 177.75}),
    ({"group_by": "status"}, {"count": 4, "groups": [
        {"value": "new", "count": 2}, {"value": "approved", "count": 1},
        {"value": "cancelled", "count": 1}]}),
    ({"group_by": "address.country", "sum": "total", "filter": {"customer": "c1"}},
     {"count": 2, "sum": 71.5, "groups": [{"value": "GB", "count": 2, "sum": 71.5}]}),
    ({"group_by": "address.geo.lat", "filter": {"number": "1002"}},
     {"count": 1, "groups": [{"value": None, "count": 1}]}),
])
def test_analyze(Order, request_, answer):
    assert Order.analyze(analytic_request=request_, acl=acl("order.read")) == answer


@pytest.mark.parametrize("request_", [
    {"count": "status"}, {"group_by": "colour"}, {"group_by": "items"}, {"filter": ["x"]}, ["status"],
])
def test_analyze_refuses(Order, request_):
    with pytest.raises(BadRequestError):
        Order.analyze(analytic_request=request_)


@pytest.mark.parametrize("call", [
    lambda C, a: C.load("1001", _acl=a),
    lambda C, a: C.load(_acl=a, number="1001"),
    lambda C, a: C.objects(_acl=a),
    lambda C, a: C.objects("1001", _acl=a, _limit=1),
    lambda C, a: C.analyze(analytic_request={}, acl=a),
])
@pytest.mark.parametrize("grants, allowed", [
    (("order.read",), True), (("*",), True), (("order.*",), True),
    (("order.write",), False), (("customer.read",), False), ((), False),
])
def test_reads_need_read_grant(Order, call, grants, allowed):
    if allowed:
        call(Order, acl(*grants))
    else:
        with pytest.raises(AuthorizationError):
            call(Order, acl(*grants))


class Probe(Document):
    """One field of any kind, to compare criteria with stored values."""
    f = Field()


@pytest.mark.parametrize("stored, criteria, found", [
    ("new", {"f": "new"}, True), (12.0, {"f": "12"}, True), (12.5, {"f": "12.5"}, True),
    (3, {"f": "3.0"}, True), (12, {"f": 12.0}, True), (12, {"f": " 12 "}, True),
    (True, {"f": "true"}, True), (True, {"f": "True"}, True), (False, {"f": "false"}, True),
    (True, {"f": 1}, False), (1, {"f": True}, False), (0, {"f": False}, False),
    (1, {"f": "true"}, False), (True, {"f": "1"}, False), ("12", {"f": "12.0"}, False),
    (None, {"f": "None"}, False), (None, {"f": None}, True), ("7", {"f": 7}, False),
    (12, {"f": "twelve"}, False), (12, {"f": "nan"}, False), ("", {"f": None}, False),
    ({"a": 1, "b": [2]}, {"f": {"b": [2], "a": 1}}, True),     # mappings: key order aside
    ({"a": 1}, {"f": {"a": 1, "b": 2}}, False), (["a"], {"f": "a"}, False),
    ([1, 2], {"f": [1, 2]}, True), ([1, 2], {"f": [2, 1]}, False),
    ({"a": {"b": 2}}, {"f.a.b": "2"}, True), ({"a": {"b": 2}}, {"f.a": {"b": 2}}, True),
    ([5], {"f.0": 5}, False),                 # a path goes down through mappings only
    ({"0": 5}, {"f.0": 5}, True), ("text", {"f.a": None}, True), ({"a": 1}, {"f.b": None}, True),
    ({"a": None}, {"f.a": None}, True), ({"a": 1}, {"f.a": None}, False),
    ("x", {"f": "x", "_id": "1"}, True), ("x", {"f": "x", "_id": 1}, False),
    ("x", {"f": "x", "_id": "2"}, False), ("x\x00", {"f": "x\x00"}, None),
])
def test_criteria_on_every_store(engine, stored, criteria, found):
    Stored = engine.bind(Probe)
    if found is None:                         # a text no store can hold is refused
        with pytest.raises(BadRequestError):
            Stored.from_display(f=stored).save()
        assert Stored.objects(**criteria) == []
        return
    Stored.from_display(f=stored).save()
    assert Stored.objects(_id_only=True, **criteria) == (["1"] if found else [])
    assert matches("1", {"f": stored}, criteria) is found


def test_analyze_keeps_kinds_apart(engine):
    Stored = engine.bind(Probe)
    for value in [1, 1.0, True, "1", None, 2, 1, {"a": 1}]:
        Stored.from_display(f=value).save()
    Stored.from_display().save()
    answer = Stored.analyze(analytic_request={"group_by": "f", "sum": "f",
                                              "filter": {"_id": None}})
    assert answer == {"count": 0, "sum": 0, "groups": []}
    ints = Stored.analyze(analytic_request={"sum": "f", "filter": {"f": "1"}})
    assert ints == {"count": 4, "sum": 3.0}   # 1, 1.0, "1" and 1: a float once one is summed
    whole = Stored.analyze(analytic_request={"sum": "f", "filter": {"f": 1.0}})
    assert whole["sum"] == 3 and type(whole["sum"]) is float
    with pytest.raises(BadRequestError) as refused:
        Stored.analyze(analytic_request={"group_by": "f"})
    assert refused.value.message == "Cannot group Probe by f: not a plain value"
    Stored.load("8").delete()
    groups = Stored.analyze(analytic_request={"group_by": "f", "sum": "f"})
    assert groups == {"count": 8, "sum": 5.0, "groups": [
        {"value": 1, "count": 2, "sum": 2}, {"value": 1.0, "count": 1, "sum": 1.0},
        {"value": True, "count": 1, "sum": 0}, {"value": "1", "count": 1, "sum": 0},
        {"value": None, "count": 2, "sum": 0}, {"value": 2, "count": 1, "sum": 2}]}
    assert [type(g["value"]) for g in groups["groups"][:2]] == [int, float]
    assert type(groups["groups"][0]["sum"]) is int
