// Action path resolution and action invocation on collections and documents.
#include <cstring>
#include <utility>

#include "core/compat.hpp"
#include "rest/ops.hpp"

namespace qen::rest {
namespace {

// `isinstance(obj, type)` for one object and several types. A plain class
// is answered from the MRO when obj cannot claim another class through an
// overridden `__class__` (found out once, by type); every other case asks
// isinstance() itself.
class Kinds {
 public:
  Kinds(State& st, PyObject* obj) : st_(st), obj_(obj) {}

  bool is(PyObject* type) {
    if (PyType_CheckExact(type)) {
      if (PyObject_TypeCheck(obj_, reinterpret_cast<PyTypeObject*>(type))) return true;
      // No Python code runs between this test and its reuse: a false
      // `own_class_` sends every later test to isinstance().
      if (own_class_ < 0) own_class_ = own_class();
      if (own_class_) return false;  // object's own __class__: type(obj)
    }
    return check_status(PyObject_IsInstance(obj_, type)) != 0;
  }

 private:
  int own_class() const {
    PyTypeObject* type = Py_TYPE(obj_);
    return type->tp_getattro == PyObject_GenericGetAttr &&
           compat::type_lookup(type, st_.act_dunder_class.get()) == st_.object_class_slot;
  }

  State& st_;
  PyObject* obj_;
  int own_class_ = -1;
};

// `a, b = text.split("/", 1)` for a text without "/": the interpreter's
// unpacking refuses the one-item list. Its error names no item, so the
// text itself is not needed.
[[noreturn]] void not_enough_to_unpack() {
  ref parts = check(PyList_New(0));
  check_status(PyList_Append(parts.get(), Py_None));
  unpack2(parts.get());
  PyErr_SetString(PyExc_SystemError, "a one-item list unpacked into two");
  fail();
}

// `"/" in path`.
bool has_slash(State& st, PyObject* path) {
  if (PyUnicode_CheckExact(path)) {
    const Py_ssize_t at = PyUnicode_FindChar(path, '/', 0, PyUnicode_GET_LENGTH(path), 1);
    if (at == -2) fail();
    return at >= 0;
  }
  return check_status(PySequence_Contains(path, st.slash.get())) != 0;
}

// `head, rest = path.split("/", 1)`, with the interpreter's unpacking errors.
std::pair<ref, ref> split_first(State& st, PyObject* path) {
  if (PyUnicode_CheckExact(path)) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(path);
    const Py_ssize_t at = PyUnicode_FindChar(path, '/', 0, n, 1);
    if (at == -2) fail();
    if (at < 0) not_enough_to_unpack();
    return {check(PyUnicode_Substring(path, 0, at)),
            check(PyUnicode_Substring(path, at + 1, n))};
  }
  ref one = check(PyLong_FromLong(1));
  PyObject* stack[] = {path, st.slash.get(), one.get()};
  ref parts = check(PyObject_VectorcallMethod(st.split.get(), stack, 3, nullptr));
  return unpack2(parts.get());
}

// An exact str action path, read over its own buffer: pieces become
// strings only when a level needs them.
class PathText {
 public:
  explicit PathText(PyObject* text)
      : text_(text),
        kind_(PyUnicode_KIND(text)),
        data_(PyUnicode_DATA(text)),
        len_(PyUnicode_GET_LENGTH(text)) {}

  Py_ssize_t size() const { return len_; }

  // Position of the first "/" at or after `from`, or -1.
  Py_ssize_t slash(Py_ssize_t from) const {
    if (kind_ == PyUnicode_1BYTE_KIND) {
      const char* base = static_cast<const char*>(data_);
      const void* at = std::memchr(base + from, '/', static_cast<size_t>(len_ - from));
      return at ? static_cast<const char*>(at) - base : -1;
    }
    const Py_ssize_t at = PyUnicode_FindChar(text_, '/', from, len_, 1);
    if (at == -2) fail();
    return at;
  }

  // Whether [start, end) reads exactly as the exact str `s`.
  bool equals(Py_ssize_t start, Py_ssize_t end, PyObject* s) const {
    const Py_ssize_t n = end - start;
    if (PyUnicode_GET_LENGTH(s) != n || PyUnicode_KIND(s) != kind_) return false;
    const char* base = static_cast<const char*>(data_);
    return std::memcmp(base + start * kind_, PyUnicode_DATA(s),
                       static_cast<size_t>(n * kind_)) == 0;
  }

  ref slice(Py_ssize_t start, Py_ssize_t end) const {
    return check(PyUnicode_Substring(text_, start, end));
  }

 private:
  PyObject* text_;
  int kind_;
  const void* data_;
  Py_ssize_t len_;
};

// A recent name equal to [start, end) of the path, else the piece itself,
// which replaces the oldest recent name.
ref recent_name(const PathText& p, Py_ssize_t start, Py_ssize_t end, ref* names,
                int& next, bool intern, ref* acts = nullptr) {
  for (int i = 0; i < State::kWalkNames; ++i) {
    if (names[i] && p.equals(start, end, names[i].get())) return ref::borrow(names[i].get());
  }
  PyObject* name = p.slice(start, end).release();
  if (intern) PyUnicode_InternInPlace(&name);
  names[next] = ref::borrow(name);
  if (acts) acts[next].reset();
  next = (next + 1) % State::kWalkNames;
  return ref::steal(name);
}

// The field name before the first "/", interned: attribute names of classes
// are, so the lookup uses the type's method cache and pointer-equal keys.
ref field_name(State& st, const PathText& p, Py_ssize_t end) {
  return recent_name(p, 0, end, st.walk_field, st.next_walk_field, true);
}

// The rest of the path from `start`: an action name when no "/" is left.
ref rest_of(State& st, const PathText& p, Py_ssize_t start) {
  if (start == p.size() || p.slash(start) >= 0) return p.slice(start, p.size());
  return recent_name(p, start, p.size(), st.walk_action, st.next_walk_action, false,
                     st.walk_act);
}

// `getattr(obj, name, None)`: only AttributeError counts as missing.
ref attribute_or_none(PyObject* obj, PyObject* name) {
  PyObject* value = nullptr;
  if (compat::get_optional_attr(obj, name, &value) < 0) fail();
  return value ? ref::steal(value) : ref::borrow(Py_None);
}

// `text.isdigit()`.
bool is_digits(State& st, PyObject* text) {
  if (PyUnicode_CheckExact(text)) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    const int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (!Py_UNICODE_ISDIGIT(PyUnicode_READ(kind, data, i))) return false;
    }
    return n > 0;
  }
  ref answer = check(PyObject_CallMethodNoArgs(text, st.act_isdigit.get()));
  return truth(answer.get());
}

[[noreturn]] void member_not_found(State& st, PyObject* piece, PyObject* field_name) {
  raise_joined(st.NotFoundError.get(),
               {st.act_cannot_found.get(), piece, st.act_in.get(), field_name});
}

// `list[int(piece)]`; a position outside the list is a member not found.
ref list_member(State& st, PyObject* list, PyObject* piece, PyObject* field_name) {
  ref index = check(PyNumber_Long(piece));
  ref member = ref::steal(PyObject_GetItem(list, index.get()));
  if (!member) {
    if (!PyErr_ExceptionMatches(PyExc_IndexError)) fail();
    PyErr_Clear();
    member_not_found(st, piece, field_name);
  }
  return member;
}

// A runtime list member: by key when the list holds it, else by position.
ref runtime_member(State& st, PyObject* list, PyObject* piece, PyObject* field_name) {
  if (check_status(PySequence_Contains(list, piece))) {
    return check(PyObject_GetItem(list, piece));
  }
  if (!is_digits(st, piece)) member_not_found(st, piece, field_name);
  ref index = check(PyNumber_Long(piece));
  return check(PyObject_GetItem(list, index.get()));
}

// Each level of the walk is a call through the class; a path that loops
// through back-references must end in RecursionError, not a blown C stack.
struct RecursionScope {
  RecursionScope() {
    if (Py_EnterRecursiveCall(" while resolving an action path")) fail();
  }
  ~RecursionScope() { Py_LeaveRecursiveCall(); }
  RecursionScope(const RecursionScope&) = delete;
  RecursionScope& operator=(const RecursionScope&) = delete;
};

ref descend(State& st, PyObject* cls, PyObject* next, PyObject* path, PyObject* acl) {
  RecursionScope scope;
  PyObject* stack[] = {nullptr, next, path, acl};
  return call_op(st, Op::get_method_from_path, cls, stack + 1, 3, nullptr);
}

// "action." + name, with the interpreter's TypeError for a non-text name;
// kept beside a recent action name the walk gave out.
ref act_of(State& st, PyObject* name) {
  for (int i = 0; i < State::kWalkNames; ++i) {
    if (st.walk_action[i].get() != name) continue;
    if (!st.walk_act[i]) st.walk_act[i] = check(PyNumber_Add(st.action_prefix.get(), name));
    return ref::borrow(st.walk_act[i].get());
  }
  return check(PyNumber_Add(st.action_prefix.get(), name));
}

bool is_public(State& st, PyObject* doc_class, PyObject* action_path) {
  ref actions = check(PyObject_CallMethodNoArgs(doc_class, st.get_actions.get()));
  ref no_description = check(PyDict_New());
  PyObject* lookup[] = {actions.get(), action_path, no_description.get()};
  ref description = check(PyObject_VectorcallMethod(st.get.get(), lookup, 3, nullptr));
  PyObject* flag_lookup[] = {description.get(), st.public_.get(), Py_False};
  ref flag = check(PyObject_VectorcallMethod(st.get.get(), flag_lookup, 3, nullptr));
  return truth(flag.get());
}

ref collection_action(State& st, PyObject* doc_class, PyObject* payload,
                      PyObject* action_path, PyObject* acl) {
  if (!is_public(st, doc_class, action_path)) {
    ref act = act_of(st, action_path);
    PyObject* check_args[] = {doc_class, acl, act.get()};
    check(PyObject_VectorcallMethod(st.check_acl.get(), check_args, 1, st.kw_check.get()));
  }
  PyObject* run[] = {doc_class, action_path, acl, payload};
  ref result = check(PyObject_VectorcallMethod(st.collection_action.get(), run, 1,
                                               st.kw_action.get()));
  return tuple_of({result.get(), doc_class, action_path});
}

ref document_action(State& st, PyObject* cls, PyObject* doc_class, PyObject* payload,
                    PyObject* doc_path, PyObject* action_path, PyObject* acl) {
  ref doc = found_document(st, cls, doc_class, doc_path, acl);
  if (!doc) return doc;
  PyObject* walk[] = {nullptr, doc.get(), action_path, acl};
  ref reached = call_op(st, Op::get_method_from_path, cls, walk + 1, 3, nullptr);
  auto [target, name] = unpack2(reached.get());

  // The access check is the top-level document's, whatever object runs.
  ref act = act_of(st, name.get());
  PyObject* check_args[] = {doc.get(), acl, act.get(), doc.get()};
  check(PyObject_VectorcallMethod(st.check_acl.get(), check_args, 1, st.kw_check_doc.get()));

  PyObject* run[] = {target.get(), name.get(), acl, payload};
  ref result = check(PyObject_VectorcallMethod(st.action.get(), run, 1, st.kw_action.get()));
  PyObject* target_class = reinterpret_cast<PyObject*>(Py_TYPE(target.get()));
  return tuple_of({result.get(), target_class, name.get()});
}

// One level of the walk over an exact str path.
ref walk_text(State& st, PyObject* cls, PyObject* doc, PyObject* action_path, PyObject* acl) {
  const PathText p(action_path);
  const Py_ssize_t first = p.slash(0);
  if (first < 0) return tuple_of({doc, action_path});

  ref name = field_name(st, p, first);
  ref sub = attribute_or_none(doc, name.get());
  if (sub.get() == Py_None) {
    raise_joined(st.BadRequestError.get(),
                 {st.act_field_prefix.get(), name.get(), st.act_not_found_for_parsing.get(),
                  action_path});
  }
  // Kinds are tested in this order: a value that is both a list and a
  // runtime list is walked as a plain list.
  Kinds kind(st, sub.get());
  if (kind.is(st.Base.get())) {
    ref sub_path = rest_of(st, p, first + 1);
    return descend(st, cls, sub.get(), sub_path.get(), acl);
  }
  const bool plain_list = kind.is(reinterpret_cast<PyObject*>(&PyList_Type));
  if (!plain_list && !kind.is(st.ListRuntime.get())) return ref::borrow(Py_None);
  const Py_ssize_t second = p.slash(first + 1);
  if (second < 0) not_enough_to_unpack();
  ref piece = p.slice(first + 1, second);
  ref member = plain_list ? list_member(st, sub.get(), piece.get(), name.get())
                          : runtime_member(st, sub.get(), piece.get(), name.get());
  ref member_path = rest_of(st, p, second + 1);
  return descend(st, cls, member.get(), member_path.get(), acl);
}

// One level of the walk over any other path object, through its own methods.
ref walk_object(State& st, PyObject* cls, PyObject* doc, PyObject* action_path,
                PyObject* acl) {
  if (!has_slash(st, action_path)) return tuple_of({doc, action_path});

  auto [field, sub_path] = split_first(st, action_path);
  if (PyUnicode_CheckExact(field.get())) {
    PyObject* interned_name = field.release();
    PyUnicode_InternInPlace(&interned_name);
    field = ref::steal(interned_name);
  }
  ref sub = attribute_or_none(doc, field.get());
  if (sub.get() == Py_None) {
    raise_joined(st.BadRequestError.get(),
                 {st.act_field_prefix.get(), field.get(),
                  st.act_not_found_for_parsing.get(), action_path});
  }
  Kinds kind(st, sub.get());
  if (kind.is(st.Base.get())) {
    return descend(st, cls, sub.get(), sub_path.get(), acl);
  }
  const bool plain_list = kind.is(reinterpret_cast<PyObject*>(&PyList_Type));
  if (!plain_list && !kind.is(st.ListRuntime.get())) {
    return ref::borrow(Py_None);
  }
  auto [piece, member_path] = split_first(st, sub_path.get());
  ref member = plain_list ? list_member(st, sub.get(), piece.get(), field.get())
                          : runtime_member(st, sub.get(), piece.get(), field.get());
  return descend(st, cls, member.get(), member_path.get(), acl);
}

}  // namespace

// _get_method_from_path(cls, doc, action_path, acl)
ref get_method_from_path(void* ctx, PyObject* const* args) {
  State& st = state_of(ctx);
  PyObject* doc = args[1];
  PyObject* action_path = args[2];

  if (!Kinds(st, doc).is(st.Base.get())) {
    raise_joined(st.BadRequestError.get(),
                 {st.act_wrong_type.get(), reinterpret_cast<PyObject*>(Py_TYPE(doc)),
                  st.act_wrong_type_suffix.get()});
  }
  if (PyUnicode_CheckExact(action_path)) {
    return walk_text(st, args[0], doc, action_path, args[3]);
  }
  return walk_object(st, args[0], doc, action_path, args[3]);
}

// action_post(cls, doc_class, payload, doc_path, action_path, acl)
ref action_post(void* ctx, PyObject* const* args) {
  State& st = state_of(ctx);
  PyObject* cls = args[0];
  PyObject* doc_class = args[1];
  PyObject* payload = args[2];
  PyObject* doc_path = args[3];
  PyObject* action_path = args[4];
  PyObject* acl = args[5];

  const bool on_collection =
      PyUnicode_CheckExact(doc_path)
          ? PyUnicode_GET_LENGTH(doc_path) == 0
          : check_status(PyObject_RichCompareBool(doc_path, st.empty.get(), Py_EQ)) != 0;
  if (on_collection) {
    return collection_action(st, doc_class, payload, action_path, acl);
  }
  return document_action(st, cls, doc_class, payload, doc_path, action_path, acl);
}

}  // namespace qen::rest
