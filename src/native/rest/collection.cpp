// Collection operations: catalog, search, analysis, creation, deletion.
#include <vector>

#include "rest/ops.hpp"

namespace qen::rest {
namespace {

// (body, status): every public operation answers with such a pair.
ref pair(PyObject* body, PyObject* status) {
  return tuple_of({body, status});
}

// The items of a list of ids, held by us: the engine may change the list
// while it runs, and the ids must stay alive for the whole call.
class HeldIds {
 public:
  HeldIds() = default;
  HeldIds(const HeldIds&) = delete;
  HeldIds& operator=(const HeldIds&) = delete;
  ~HeldIds() {
    for (Py_ssize_t i = 0; i < size_; ++i) Py_DECREF(items_[i]);
  }

  // Takes every item of `list`; false (nothing held) when one is not a str.
  bool take_strings(PyObject* list) {
    const Py_ssize_t n = PyList_GET_SIZE(list);
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (!PyUnicode_Check(PyList_GET_ITEM(list, i))) return false;
    }
    if (n > kSmall) {
      large_.resize(static_cast<size_t>(n));
      items_ = large_.data();
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
      items_[i] = Py_NewRef(PyList_GET_ITEM(list, i));
    }
    size_ = n;
    return true;
  }

  PyObject* const* data() const { return items_; }
  Py_ssize_t size() const { return size_; }

 private:
  static constexpr Py_ssize_t kSmall = 16;
  PyObject* small_[kSmall];
  std::vector<PyObject*> large_;
  PyObject** items_ = small_;
  Py_ssize_t size_ = 0;
};

// `[doc.get_display_data(lazy=, catalog=, show_hidden=) for doc in documents]`.
// Every call shares one argument stack; only the document changes.
class Displayer {
 public:
  Displayer(State& st, PyObject* lazy, PyObject* catalog, PyObject* show_hidden)
      : st_(st), stack_{nullptr, lazy, catalog, show_hidden} {}

  ref operator()(PyObject* doc) {
    stack_[0] = doc;
    return check(PyObject_VectorcallMethod(st_.get_display_data.get(), stack_, 1,
                                           st_.kw_display.get()));
  }

 private:
  State& st_;
  PyObject* stack_[4];
};

// A list of `documents`' length, filled in order: the slots are allocated at
// once, and the visible length grows with each item stored.
class Filling {
 public:
  explicit Filling(Py_ssize_t expected) : list_(check(PyList_New(expected))) {
    Py_SET_SIZE(list_.get(), 0);
  }

  void add(ref item) {
    PyListObject* list = reinterpret_cast<PyListObject*>(list_.get());
    const Py_ssize_t n = Py_SIZE(list);
    if (n < list->allocated) {
      PyList_SET_ITEM(list_.get(), n, item.release());
      Py_SET_SIZE(list, n + 1);
      return;
    }
    check_status(PyList_Append(list_.get(), item.get()));
  }

  ref take() { return std::move(list_); }

 private:
  ref list_;
};

// `[show(item) for item in list]` over a list (ours or the engine's), by
// position as list iteration goes: the length is read at every step, so a
// list that Python code changes meanwhile (any list is reachable through
// gc.get_referrers) is followed the same way, and the answer never shows an
// empty slot.
template <typename Show>
ref map_list(PyObject* list, Show&& show) {
  Filling result(PyList_GET_SIZE(list));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
    const ref item = ref::borrow(PyList_GET_ITEM(list, i));
    result.add(show(item.get()));
  }
  return result.take();
}

ref display_all(State& st, PyObject* documents, PyObject* lazy,
                PyObject* catalog, PyObject* show_hidden) {
  Displayer show(st, lazy, catalog, show_hidden);
  if (PyList_CheckExact(documents)) return map_list(documents, show);
  ref result = check(PyList_New(0));
  ref it = check(PyObject_GetIter(documents));
  while (ref doc = ref::steal(PyIter_Next(it.get()))) {
    check_status(PyList_Append(result.get(), show(doc.get()).get()));
  }
  if (PyErr_Occurred()) fail();
  return result;
}

// `ignored[collection][result] += 1`, both levels starting empty. The
// counters are read as Python reads them: Python code may reach these dicts
// and put anything in them.
void count_refusal(State& st, PyObject* ignored, PyObject* collection, PyObject* result) {
  ref errors = ref::borrow(PyDict_GetItemWithError(ignored, collection));
  if (!errors) {
    if (PyErr_Occurred()) fail();
    errors = check(PyDict_New());
  }
  ref seen = ref::borrow(PyDict_GetItemWithError(errors.get(), result));
  if (!seen && PyErr_Occurred()) fail();
  ref counter = seen ? check(PyNumber_Add(seen.get(), st.one.get())) : ref::borrow(st.one.get());
  check_status(PyDict_SetItem(errors.get(), result, counter.get()));
  check_status(PyDict_SetItem(ignored, collection, errors.get()));
}

}  // namespace

// args: cls, catalog.
ref parse_catalog(void* ctx, PyObject* const* args) {
  PyObject* catalog = args[1];
  if (catalog == Py_None || PyDict_Check(catalog)) return ref::borrow(catalog);
  return check(PyObject_CallOneArg(state_of(ctx).json_loads.get(), catalog));
}

// args: cls, doc_class, payload, acl, limit, id_only, catalog, lazy, show_hidden.
ref collection_get(void* ctx, PyObject* const* args) {
  State& st = state_of(ctx);
  PyObject* cls = args[0];
  PyObject* doc_class = args[1];
  PyObject* acl = args[3];
  PyObject* id_only = args[5];
  PyObject* lazy = args[7];
  PyObject* show_hidden = args[8];

  // A list of ids asked back as ids: nothing to search.
  if (PyList_Check(args[2]) && truth(id_only)) return pair(args[2], st.status_204.get());

  ref payload = ref::borrow(args[2]);
  if (!truth(payload.get())) payload = check(PyDict_New());

  PyObject* catalog_args[] = {nullptr, args[6]};
  ref catalog = call_op(st, Op::parse_catalog, cls, catalog_args + 1, 1, nullptr);

  ref limit = ref::borrow(args[4]);
  if (limit.get() == Py_None) limit = check(PyLong_FromLong(truth(id_only) ? 1000 : 50));

  ref documents;
  if (PyDict_Check(payload.get())) {
    PyObject* fixed[] = {acl, limit.get(), id_only};
    documents = call_method_spread(doc_class, st.objects.get(), nullptr, 0,
                                   Keywords{st.kw_search.get(), fixed}, payload.get());
  } else if (PyList_Check(payload.get())) {
    HeldIds ids;
    if (!ids.take_strings(payload.get())) {
      return pair(st.msg_id_not_string.get(), st.status_400.get());
    }
    PyObject* fixed[] = {acl, limit.get()};
    documents = call_method_spread(doc_class, st.objects.get(), ids.data(), ids.size(),
                                   Keywords{st.kw_search_ids.get(), fixed}, nullptr);
  } else {
    return pair(st.msg_payload_form.get(), st.status_400.get());
  }

  ref result = truth(id_only)
                   ? check(PySequence_List(documents.get()))
                   : display_all(st, documents.get(), lazy, catalog.get(), show_hidden);
  return pair(result.get(), st.status_200.get());
}

// args: cls, doc_class, analytic_request, acl.
ref collection_analyze(void* ctx, PyObject* const* args) {
  State& st = state_of(ctx);
  ref request = ref::borrow(args[2]);
  if (!truth(request.get())) request = check(PyDict_New());
  ref result = call_method(args[1], st.analyze.get(), st.kw_analyze.get(),
                           {request.get(), args[3]});
  return pair(result.get(), st.status_200.get());
}

// args: cls, doc_class, payload, acl.
ref collection_post(void* ctx, PyObject* const* args) {
  State& st = state_of(ctx);
  PyObject* doc_class = args[1];
  PyObject* acl = args[3];

  // Each document is saved as soon as it is built; what save returned is kept.
  ref saved = check(PyList_New(0));
  ref it = check(PyObject_GetIter(args[2]));
  while (ref item = ref::steal(PyIter_Next(it.get()))) {
    ref new_doc = call_spread(st, doc_class, st.from_display.get(), item.get());
    ref kept = call_method(new_doc.get(), st.save.get(), st.kw_acl.get(), {acl});
    check_status(PyList_Append(saved.get(), kept.get()));
  }
  if (PyErr_Occurred()) fail();

  // Displayed only after the last save.
  PyObject* get_display_data = st.get_display_data.get();
  ref result = map_list(saved.get(), [get_display_data](PyObject* doc) {
    return call_noargs(doc, get_display_data);
  });
  return pair(result.get(), st.status_200.get());
}

// args: cls, doc_class, acl, drop.
ref collection_delete(void* ctx, PyObject* const* args) {
  State& st = state_of(ctx);
  PyObject* doc_class = args[1];
  PyObject* acl = args[2];
  PyObject* msg_class = st.QenCollectionDeleteMsg.get();

  ref delete_msg;
  if (truth(args[3])) {
    call_method(doc_class, st.drop.get(), st.kw_acl.get(), {acl});
    ref name = call_noargs(doc_class, st.get_collection_name.get());
    delete_msg = call_method(msg_class, st.from_display.get(), st.kw_drop_msg.get(),
                             {name.get(), Py_True});
  } else {
    ref results = call_method(doc_class, st.delete_all.get(), st.kw_acl.get(), {acl});
    ref deleted = check(PyList_New(0));
    ref ignored = check(PyDict_New());
    ref it = check(PyObject_GetIter(results.get()));
    while (ref item = ref::steal(PyIter_Next(it.get()))) {
      // Subscripts as `item["result"]` does: a missing key is a KeyError.
      ref result = check(PyObject_GetItem(item.get(), st.result.get()));
      if (check_status(PyObject_RichCompareBool(result.get(), st.status_200.get(), Py_EQ))) {
        check_status(PyList_Append(deleted.get(), item.get()));
        continue;
      }
      ref collection = check(PyObject_GetItem(item.get(), st.collection.get()));
      count_refusal(st, ignored.get(), collection.get(), result.get());
    }
    if (PyErr_Occurred()) fail();
    ref name = call_noargs(doc_class, st.get_collection_name.get());
    delete_msg = call_method(msg_class, st.from_display.get(), st.kw_delete_msg.get(),
                             {name.get(), Py_False, deleted.get(), ignored.get()});
  }
  ref body = call_noargs(delete_msg.get(), st.get_display_data.get());
  return pair(body.get(), st.status_200.get());
}

}  // namespace qen::rest
