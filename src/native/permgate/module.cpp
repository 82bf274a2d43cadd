// qen_api.permgate: module initialisation and the class Permgate.
//
// Importing the module imports `requests` first, then the private transport
// `qen_api._transport`; if either fails, the import fails with the
// interpreter's ImportError and importlib drops the half-made module. The
// class is then built as a class statement would build it: a namespace with
// `__init__` and `get_api_acl` handed to the type constructor.
#include "core/calls.hpp"
#include "core/compat.hpp"
#include "core/module_state.hpp"
#include "permgate/state.hpp"

namespace qen::permgate {
namespace {

// Placeholder root: a deployment passes the root of its own service.
constexpr const char* kDefaultApiRoot = "https://auth.example.com/api/";
// Default of app_name; make_method turns each non-null default text into a str, so it reaches
// __init__ as a str default.
constexpr const char* kDefaultAppName = "qen-auth";

// The class docstring, passed through compat::docstring before build_permgate stores it as __doc__
// in the class namespace.
constexpr const char* kClassDoc = R"(Client of the authorization service.

    Asks the service for the access control list (ACL) of an API, identified
    by the API's key, with one HTTP POST per lookup, and can check that the
    answer belongs to the API the caller expects. Every lookup answers a pair
    (body, status): the service's JSON answer with its status, or an error
    body built by the client.

    Each instance keeps its own pool of kept-alive connections, made at
    construction and shared by every lookup, from any thread. Nothing is
    retried. A failed exchange raises the requests.exceptions error that
    requests.post raises for it (ConnectionError, SSLError, ConnectTimeout,
    ReadTimeout, ...), each a requests.RequestException. TLS is verified
    against REQUESTS_CA_BUNDLE or CURL_CA_BUNDLE when set, else the bundle
    of requests; proxies apply from the environment as requests applies
    them. Both are read when the instance is made.

    Args:
        api_root: root URL of the authorization-service API. The default,
            "https://auth.example.com/api/", is a placeholder that a
            deployment replaces with the root of its own service.
        app_name: the application name sent with every lookup
        timeout: how long a lookup may wait to connect and for each read,
            in seconds: a number, or a pair (connect, read) as requests
            takes it. None (the default) waits without limit, so a service
            that accepts a connection and never answers blocks the caller:
            set one.

    Attributes:
        app_name: the application name
        api_root: the root URL as given
        user_root: api_root joined with "user"
        role_root: api_root joined with "role"; the base of the lookup URL
        matrix_root: api_root joined with "matrix"
        timeout: the time limit as given
    )";

// get_api_acl's docstring; its only default text is "", which truth() reads as false, so
// get_api_acl then skips the id comparison.
constexpr const char* kGetApiAclDoc = R"(Get Access Control List of API

        Args:
            api_key: API Key
            api_id: API ID

        Returns:
            API Detail or Error Message
        )";

// One method, described as data; make_method turns its lists into the names, defaults and
// annotation tuples and dicts the function type is built from.
struct MethodDef {
  const char* name;
  const char* qualname;
  std::initializer_list<const char*> params;  // after self; declared str unless typed below
  std::initializer_list<const char*> defaults;  // nullptr: None
  const char* doc;  // nullptr: none
  Body body;
  Py_ssize_t kwonly = 0;  // trailing parameters that are keyword-only
};

// The declared type of `timeout`: float | tuple[float, float] | None.
constexpr const char* kTimeoutText = "float | tuple[float, float] | None";

// Builds at run time the object that the annotation text float | tuple[float, float] | None
// evaluates to, so the annotations dict holds the same value a def would give.
ref timeout_annotation() {
  PyObject* number = reinterpret_cast<PyObject*>(&PyFloat_Type);
  ref items = tuple_of({number, number});
  // Py_GenericAlias over tuple with (float, float) is tuple[float, float].
  ref pair = check(Py_GenericAlias(reinterpret_cast<PyObject*>(&PyTuple_Type), items.get()));
  ref either = check(PyNumber_Or(number, pair.get()));
  return check(PyNumber_Or(either.get(), Py_None));
}

// Makes one method object of the module's own function type from a MethodDef, with self prepended
// to its parameters.
ref make_method(State& st, const MethodDef& def, PyObject* module_name) {
  // The names tuple is filled before anything that may start a collection
  // (and with it Python code): no one meets it with empty slots.
  ref params = check(PyTuple_New(static_cast<Py_ssize_t>(def.params.size()) + 1));
  // Each interned name's reference moves into the tuple slot through release().
  PyTuple_SET_ITEM(params.get(), 0, interned("self").release());
  Py_ssize_t i = 1;
  for (const char* p : def.params) PyTuple_SET_ITEM(params.get(), i++, interned(p).release());
  ref annotations = check(PyDict_New());
  ref annotation_texts = check(PyDict_New());
  // Starting at 1 leaves self without an annotation; every other parameter gets str, except
  // timeout.
  for (i = 1; i < PyTuple_GET_SIZE(params.get()); ++i) {
    const ref name = ref::borrow(PyTuple_GET_ITEM(params.get(), i));
    // Both names are interned, so pointer identity picks out the timeout parameter; e.g. "timeout"
    // in __init__ matches st.timeout.
    const bool timeout = name.get() == st.timeout.get();
    ref type = timeout ? timeout_annotation()
                       : ref::borrow(reinterpret_cast<PyObject*>(&PyUnicode_Type));
    check_status(PyDict_SetItem(annotations.get(), name.get(), type.get()));
    check_status(PyDict_SetItem(annotation_texts.get(), name.get(),
                                str(timeout ? kTimeoutText : "str").get()));
  }
  // A null default text becomes None: __init__ gets (root text, "qen-auth", None).
  ref defaults = check(PyTuple_New(static_cast<Py_ssize_t>(def.defaults.size())));
  i = 0;
  for (const char* d : def.defaults) {
    PyTuple_SET_ITEM(defaults.get(), i++, (d ? str(d) : ref::borrow(Py_None)).release());
  }
  // A method without a docstring gets None as its doc.
  ref doc = def.doc ? compat::docstring(def.doc) : ref::borrow(Py_None);
  ref name = interned(def.name), qualname = str(def.qualname);
  OperationDef op{name.get(), qualname.get(), module_name, doc.get(), params.get(),
                  defaults.get(), annotations.get(), def.body, &st, st.module};
  // kwonly and annotation_texts are set after the brace initialisation, which does not name them;
  // __init__ passes 1, so timeout is keyword-only.
  op.kwonly = def.kwonly;
  op.annotation_texts = annotation_texts.get();
  return new_operation(reinterpret_cast<PyTypeObject*>(st.function_type.get()), op);
}

// Builds Permgate as a class statement would: a namespace holding __module__, __qualname__,
// __doc__ and both methods, handed to type(name, bases, ns).
void build_permgate(State& st) {
  const MethodDef methods[] = {
      {"__init__", "Permgate.__init__", {"api_root", "app_name", "timeout"},
       {kDefaultApiRoot, kDefaultAppName, nullptr}, nullptr, permgate_init, 1},
      {"get_api_acl", "Permgate.get_api_acl", {"api_key", "api_id"}, {""},
       kGetApiAclDoc, get_api_acl},
  };
  // The module's own name, so __module__ and each method's module name read as the module's, e.g.
  // "qen_api.permgate".
  ref module_name = check(PyModule_GetNameObject(st.module));
  ref ns = check(PyDict_New());
  check_status(PyDict_SetItemString(ns.get(), "__module__", module_name.get()));
  check_status(PyDict_SetItemString(ns.get(), "__qualname__", str("Permgate").get()));
  check_status(PyDict_SetItemString(ns.get(), "__doc__", compat::docstring(kClassDoc).get()));
  for (const MethodDef& def : methods) {
    ref method = make_method(st, def, module_name.get());
    check_status(PyDict_SetItemString(ns.get(), def.name, method.get()));
  }
  ref name = str("Permgate");
  // No bases: type() then gives the class object as its only base.
  ref bases = check(PyTuple_New(0));
  ref args = tuple_of({name.get(), bases.get(), ns.get()});
  ref cls = check(PyObject_Call(reinterpret_cast<PyObject*>(&PyType_Type), args.get(), nullptr));
  // AddObjectRef takes its own reference; the one in cls is dropped on return.
  check_status(PyModule_AddObjectRef(st.module, "Permgate", cls.get()));
}

// Each X expansion interns one name of QEN_PERMGATE_NAMES into its field of the same name.
void init_constants(State& st) {
#define QEN_X(field, text) st.field = interned(text);
  QEN_PERMGATE_NAMES(QEN_X)
#undef QEN_X
  st.kw_json = tuple_of({st.json.get()});
  st.status_200 = check(PyLong_FromLong(200));
  st.status_300 = check(PyLong_FromLong(300));
  st.status_401 = check(PyLong_FromLong(401));
}

// Order matters: requests is imported before the transport, and the names are interned before
// make_method reads st.timeout.
void exec(State& st) {
  st.requests = check(PyImport_ImportModule("requests"));
  check_status(PyModule_AddObjectRef(st.module, "requests", st.requests.get()));
  ref transport = check(PyImport_ImportModule("qen_api._transport"));
  // Only the Transport class is kept in the state; the reference to its module is released when
  // this function returns.
  st.transport_type = getattr(transport.get(), str("Transport").get());
  init_constants(st);
  st.function_type = make_function_type(st.module, "qen_api.permgate.function");
  build_permgate(st);
}

using Slots = ModuleState<State, exec>;

// Multi-phase initialisation: Py_mod_exec runs exec through the ModuleState wrapper on the
// module's State.
PyModuleDef_Slot permgate_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(Slots::exec)},
    QEN_COMPAT_MODULE_SLOTS
    {0, nullptr}};

// m_size of sizeof(State) gives each module object its own State; traverse, clear and free come
// from the same ModuleState wrapper.
PyModuleDef permgate_def = {
    PyModuleDef_HEAD_INIT,
    "qen_api.permgate",
    "Client of the authorization service: Permgate.",
    sizeof(State),
    nullptr,
    permgate_slots,
    Slots::traverse,
    Slots::clear,
    Slots::free,
};

}  // namespace
}  // namespace qen::permgate

// Returns the definition rather than a module; the import machinery creates the module and then
// runs its slots.
PyMODINIT_FUNC PyInit_permgate(void) {
  return PyModuleDef_Init(&qen::permgate::permgate_def);
}
