// qen_api.rest: module initialisation.
//
// The namespace is bound in a fixed order (json, traceback, wraps, Type,
// Union, the engine names, the message records, error_handle, auth_required,
// RestApi). The first failing step fails the import; importlib then drops the
// half-made module, so a later import starts again from the first step.
#include "core/compat.hpp"
#include "core/module_state.hpp"

#include <structmember.h>

#include <cstring>
#include <vector>

#include "rest/ops.hpp"

namespace qen::rest {
namespace {

void bind(State& st, const char* name, PyObject* value) {
  check_status(PyModule_AddObjectRef(st.module, name, value));
}

// `from <module> import <name>`, with the interpreter's ImportError.
ref import_from(PyObject* module, const char* name) {
  ref value = ref::steal(PyObject_GetAttrString(module, name));
  if (value) return value;
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) fail();
  PyErr_Clear();
  ref pkgname = check(PyObject_GetAttrString(module, "__name__"));
  ref full = check(PyUnicode_FromFormat("%U.%s", pkgname.get(), name));
  PyObject* sub = PyImport_GetModule(full.get());
  if (sub) return ref::steal(sub);
  if (PyErr_Occurred()) fail();
  ref pkgpath = ref::steal(PyModule_GetFilenameObject(module));
  if (!pkgpath) PyErr_Clear();
  ref name_obj = str(name);
  ref msg = pkgpath ? check(PyUnicode_FromFormat("cannot import name %R from %R (%S)",
                                                 name_obj.get(), pkgname.get(), pkgpath.get()))
                    : check(PyUnicode_FromFormat("cannot import name %R from %R (unknown location)",
                                                 name_obj.get(), pkgname.get()));
  PyErr_SetImportError(msg.get(), pkgname.get(), pkgpath.get());
  fail();
}

// Imports `module_name` and binds each of `names` in order.
void bind_from(State& st, const char* module_name,
               std::initializer_list<std::pair<const char*, ref*>> names) {
  ref module = check(PyImport_ImportModule(module_name));
  for (auto& [name, slot] : names) {
    *slot = import_from(module.get(), name);
    bind(st, name, slot->get());
  }
}

// Where a classmethod keeps its callable: the offset that its own `__func__`
// member reads (there is no C accessor), or -1 if the type has no such member.
Py_ssize_t classmethod_func_offset() {
  for (const PyMemberDef* m = PyClassMethod_Type.tp_members; m && m->name; ++m) {
    if (std::strcmp(m->name, "__func__") == 0) return m->offset;
  }
  return -1;
}

ref make_kwnames(std::initializer_list<const char*> names) {
  ref tuple = check(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
  Py_ssize_t i = 0;
  for (const char* n : names) PyTuple_SET_ITEM(tuple.get(), i++, interned(n).release());
  return tuple;
}

void init_constants(State& st) {
#define QEN_X(field, text) st.field = interned(text);
  QEN_REST_ALL_NAMES(QEN_X)
#undef QEN_X
#define QEN_X(field, ...) st.field = make_kwnames({__VA_ARGS__});
  QEN_REST_ALL_KWNAMES(QEN_X)
#undef QEN_X
  int i = 0;
#define QEN_X(e, text) st.op_name[i++] = interned(text);
  QEN_REST_OPS(QEN_X)
#undef QEN_X
  st.status_200 = check(PyLong_FromLong(200));
  st.status_204 = check(PyLong_FromLong(204));
  st.status_400 = check(PyLong_FromLong(400));
  st.status_500 = check(PyLong_FromLong(500));
  st.zero = check(PyLong_FromLong(0));
  st.one = check(PyLong_FromLong(1));
  st.function_type = make_function_type(st.module, "qen_api.rest.function");
  st.own_function_type = reinterpret_cast<PyTypeObject*>(st.function_type.get());
  st.object_class_slot = compat::type_lookup(&PyBaseObject_Type, st.act_dunder_class.get());
  st.classmethod_func_offset = classmethod_func_offset();
  st.type_lacks_load = !compat::type_lookup(&PyType_Type, st.load.get());
}

void exec(State& st) {
  init_constants(st);

  // 1-2: json and traceback.
  ref json = check(PyImport_ImportModule("json"));
  bind(st, "json", json.get());
  st.json_loads = getattr(json.get(), str("loads").get());
  ref traceback = check(PyImport_ImportModule("traceback"));
  bind(st, "traceback", traceback.get());
  st.format_exc = getattr(traceback.get(), str("format_exc").get());
  // 3-4: wraps, Type, Union.
  bind_from(st, "functools", {{"wraps", &st.wraps}});
  bind_from(st, "typing", {{"Type", &st.Type}, {"Union", &st.Union}});
  // 5: the engine.
  bind_from(st, "qen_engine",
            {{"Base", &st.Base},
             {"Document", &st.Document},
             {"ListRuntime", &st.ListRuntime},
             {"Batch", &st.Batch},
             {"QenError", &st.QenError},
             {"NotFoundError", &st.NotFoundError},
             {"ConflictError", &st.ConflictError},
             {"BadRequestError", &st.BadRequestError},
             {"AuthorizationError", &st.AuthorizationError}});
  // 6: the message records.
  bind_from(st, "qen_api.message",
            {{"QenCollectionDeleteMsg", &st.QenCollectionDeleteMsg},
             {"QenDocumentDeleteMsg", &st.QenDocumentDeleteMsg},
             {"QenErrorMessage", &st.QenErrorMessage}});
  st.caught = check(PyTuple_Pack(4, PyExc_ValueError, PyExc_TypeError,
                                 PyExc_RuntimeError, st.QenError.get()));
  // 7-8: the wrappers; 9-10: the class.
  define_wrappers(st);
  build_rest_api(st);
}

using Slots = ModuleState<State, exec>;

PyModuleDef_Slot rest_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(Slots::exec)},
    QEN_COMPAT_MODULE_SLOTS
    {0, nullptr}};

PyModuleDef rest_def = {
    PyModuleDef_HEAD_INIT,
    "qen_api.rest",
    "REST facade of the document store: RestApi and its two wrappers.",
    sizeof(State),
    nullptr,
    rest_slots,
    Slots::traverse,
    Slots::clear,
    Slots::free,
};

}  // namespace

namespace {

// Whether `cls.<op name>` finds our own classmethod (cls being a plain class).
// Until RestApi is built, later operations have none yet: an operation run
// meanwhile (by a decorator of the class body) finds its callees by name.
bool resolves_to_ours(State& st, int i, PyObject* cls) {
  if (!Py_IS_TYPE(cls, &PyType_Type)) return false;
  PyTypeObject* type = reinterpret_cast<PyTypeObject*>(cls);
  const unsigned int tag = compat::valid_version_tag(type);
  if (tag != 0 && tag == st.op_tag[i]) return true;
  PyObject* ours = st.op_classmethod[i].get();
  if (!ours || compat::type_lookup(type, st.op_name[i].get()) != ours) return false;
  // The lookup may have given the type its tag.
  if (unsigned int now = compat::valid_version_tag(type)) st.op_tag[i] = now;
  return true;
}

// The callable inside one of our classmethods as it is now: `__init__` can
// put another one in place. NULL when the field is unknown or empty.
PyObject* classmethod_callable(State& st, PyObject* method) {
  if (st.classmethod_func_offset < 0) return nullptr;
  return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(method) +
                                       st.classmethod_func_offset);
}

}  // namespace

ref call_op(State& st, Op op, PyObject* cls, PyObject** args, Py_ssize_t nargs,
            PyObject* kwnames) {
  const int i = static_cast<int>(op);
  // `cls.name` for a plain class finds our classmethod. When it holds one of
  // our functions, whose binding only puts `cls` in front, that function is
  // called directly, with cls in the caller's free slot; held by us, as the
  // call may re-initialise the classmethod.
  if (resolves_to_ours(st, i, cls)) {
    ref callable = ref::borrow(classmethod_callable(st, st.op_classmethod[i].get()));
    if (callable && Py_IS_TYPE(callable.get(), st.own_function_type)) {
      args[-1] = cls;
      if (!kwnames) return call_positional(callable.get(), args - 1, nargs + 1);
      return check(vectorcall(st.own_function_type, callable.get(), args - 1,
                              static_cast<size_t>(nargs + 1), kwnames));
    }
  }
  ref method = getattr(cls, st.op_name[i].get());
  return check(PyObject_Vectorcall(
      method.get(), args, static_cast<size_t>(nargs) | PY_VECTORCALL_ARGUMENTS_OFFSET,
      kwnames));
}

ref call_load(State& st, PyObject* const* stack, Py_ssize_t nargs, PyObject* kwnames) {
  // `type(cls)` is exactly type, which has no `load` (checked at import): the
  // lookup goes to cls's own MRO. A classmethod there binds a Python
  // function as a method of cls, so calling the function with cls first is
  // the same call.
  PyObject* cls = stack[0];
  if (Py_IS_TYPE(cls, &PyType_Type) && st.type_lacks_load) {
    PyObject* found = compat::type_lookup(reinterpret_cast<PyTypeObject*>(cls), st.load.get());
    if (found && Py_IS_TYPE(found, &PyClassMethod_Type)) {
      const ref func = ref::borrow(classmethod_callable(st, found));
      if (func && PyFunction_Check(func.get())) {
        return check(PyObject_Vectorcall(func.get(), stack, static_cast<size_t>(nargs), kwnames));
      }
    }
  }
  return check(PyObject_VectorcallMethod(
      st.load.get(), stack, static_cast<size_t>(nargs) | PY_VECTORCALL_ARGUMENTS_OFFSET,
      kwnames));
}

ref call_noargs(PyObject* self, PyObject* name) {
  return check(PyObject_VectorcallMethod(name, &self, 1, nullptr));
}

ref call_spread(State& st, PyObject* self, PyObject* name, PyObject* mapping) {
  return call_method_spread(self, name, nullptr, 0, Keywords{st.kw_none.get(), nullptr},
                            mapping);
}

namespace {

// The parts, each held: `str()` or `+` of one part runs Python code that may
// drop the last other reference to a later one (a type read off an object).
std::vector<ref> held(std::initializer_list<PyObject*> parts) {
  std::vector<ref> out;
  out.reserve(parts.size());
  for (PyObject* part : parts) out.push_back(ref::borrow(part));
  return out;
}

}  // namespace

void set_joined(PyObject* type, std::initializer_list<PyObject*> parts) {
  const std::vector<ref> own = held(parts);
  ref message = ref::steal(PyUnicode_FromString(""));
  for (const ref& part : own) {
    if (!message) return;
    ref text = ref::steal(PyObject_Str(part.get()));
    if (!text) return;
    message = ref::steal(PyUnicode_Concat(message.get(), text.get()));
  }
  if (message) set_raised(type, message.get());
}

void set_added(PyObject* type, std::initializer_list<PyObject*> parts) {
  const std::vector<ref> own = held(parts);
  ref message = ref::borrow(own.front().get());
  for (size_t i = 1; i < own.size(); ++i) {
    message = ref::steal(PyNumber_Add(message.get(), own[i].get()));
    if (!message) return;
  }
  set_raised(type, message.get());
}

}  // namespace qen::rest

PyMODINIT_FUNC PyInit_rest(void) {
  return PyModuleDef_Init(&qen::rest::rest_def);
}
