// The call surface of RestApi: fourteen operations with their parameters,
// defaults, declared types, documentation and wrappers, and the class itself.
#include <array>

#include "core/compat.hpp"
#include "rest/ops.hpp"

namespace qen::rest {
namespace {

// Default::required gives no default value. The other three are turned into Py_None, Py_True or
// Py_False by default_value.
enum class Default { required, none, true_, false_ };
// Each value names the annotation of one parameter. declared_type turns it into an object and
// declared_text turns it into source text. Declared::none adds no annotation.
enum class Declared { none, type_document, str, dict, list, bool_, base, catalog, none_value };
// plain adds no wrapper. error_only wraps the operation in error_handle only. both applies
// auth_required first and then error_handle, so error_handle is the outermost wrapper.
enum class Wrapping { plain, error_only, both };

// A parameter that follows cls. Its default and declared type go to the defaults tuple and the
// annotations of the built function.
struct ParamDef {
  const char* name;
  Default dflt = Default::required;
  Declared declared = Declared::none;
};

// One operation of RestApi. Op gives the slot in State's per-operation arrays, and body is the
// native code behind the function.
struct OpDef {
  Op op;
  Wrapping wrapping;
  // Only the entries before the first one with no name count, because make_operation stops at that
  // entry. In every entry of kOps, the required parameters come before the ones that have
  // defaults.
  std::array<ParamDef, 9> params;  // after cls; unused entries have no name
  const char* doc;                 // nullptr: no documentation string
  Body body;
};

// These parameter definitions are shared by many operations, so the same name, default and type
// are used every time they appear.
constexpr ParamDef kDocClass{"doc_class", Default::required, Declared::type_document};
constexpr ParamDef kDocPath{"doc_path", Default::required, Declared::str};
constexpr ParamDef kAcl{"acl", Default::none};
constexpr ParamDef kPayloadDict{"payload", Default::required, Declared::dict};

// There is one entry per Op, and the entries follow the enum order. build_rest_api indexes the
// state by def.op and not by position in this array. The array's order only decides the order of
// entries in the class namespace.
const OpDef kOps[] = {
    {Op::parse_catalog, Wrapping::plain, {{{"catalog", Default::required, Declared::catalog}}},
     nullptr, parse_catalog},
    {Op::root_post, Wrapping::both,
     {{{"class_dict", Default::required, Declared::dict},
       {"payload", Default::required, Declared::list}, kAcl}},
     R"(Batch operation

        Args:
            class_dict: dictionary of document classes
            payload: list of operations to be performed
            acl: Access Control List

        Returns:
            * successful: Empty message, 200
            * failed: error message, 500

        Format of operation (item of payload):
            * name: Name of the document class
            * id: Document ID
            * op: Operation code: I (insert), U (update), D (delete) or S (save)
            * content: content in display format
        )",
     root_post},
    {Op::collection_get, Wrapping::both,
     {{kDocClass, {"payload", Default::none}, kAcl, {"limit", Default::none},
       {"id_only", Default::false_}, {"catalog", Default::none}, {"lazy", Default::true_},
       {"show_hidden", Default::false_, Declared::bool_}}},
     R"(Search Document

        Args:
            lazy: Don't load the reference or external data if they are not loaded
            catalog: Display Catalog
            limit: How many documents should be returned
            id_only: Only return a list of id (Accelerator when there is a search engine)
            acl: Access Control List
            payload: Searching payload
            doc_class: Document Class
            show_hidden: Show hidden field or not

        Returns:
            document_list, or id_list if id_only is True
        )",
     collection_get},
    {Op::collection_analyze, Wrapping::both,
     {{kDocClass, {"analytic_request", Default::none}, kAcl}},
     R"(Analyze Document

        Args:
            doc_class: Document Class
            analytic_request: Analytic Request
            acl: Access Control List

        Returns:
            document_list
        )",
     collection_analyze},
    {Op::collection_post, Wrapping::both,
     {{kDocClass, {"payload", Default::required, Declared::list}, kAcl}},
     R"(Massive document creation

        Args:
            doc_class: Document Class
            payload: list of document to be created
            acl: Access Control List

        Returns:
            Display form of saved document (lazy mode forced to be true, and will return whole documents)
        )",
     collection_post},
    {Op::collection_delete, Wrapping::both,
     {{kDocClass, kAcl, {"drop", Default::false_}}},
     R"(Drop a collection

        Args:
            drop: Using Drop (Not cascade operation in that case)
            acl: Access Control List
            doc_class: Document Class

        Returns:
            document_list
        )",
     collection_delete},
    {Op::get_document_from_path, Wrapping::plain, {{kDocClass, kDocPath, kAcl}},
     R"(Get document from a given path

        Args:
            acl: Access Control List
            doc_class: Document Class
            doc_path: path to document, could be /_id/xxx or /field1/value1/field2/value2
        )",
     get_document_from_path},
    {Op::get_method_from_path, Wrapping::plain,
     {{{"doc", Default::required, Declared::base},
       {"action_path", Default::required, Declared::str}, kAcl}},
     R"(Get method of a document from a given path

        Args:
            acl: Access Control List
            doc: Document object
            action_path: path to document, could be /field1/subfield/action

        Returns:
            document object, action name
        )",
     get_method_from_path},
    {Op::document_get, Wrapping::both,
     {{kDocClass, kDocPath, kAcl, {"catalog", Default::none}, {"lazy", Default::true_},
       {"show_hidden", Default::false_, Declared::bool_}}},
     R"(Get a document

        Args:
            lazy: Don't load the reference or external data if they are not loaded
            doc_path: path to document, could be /_id/xxx or /field1/value1/field2/value2
            catalog: Display Catalog
            acl: Access Control List
            doc_class: Document Class
            show_hidden: Show hidden field or not

        Returns:
            Display form of the document
        )",
     document_get},
    {Op::document_delete, Wrapping::both, {{kDocClass, kDocPath, kAcl}},
     R"(Delete a document

        Args:
            doc_path: path to document, could be /_id/xxx or /field1/value1/field2/value2
            acl: Access Control List
            doc_class: Document Class
        )",
     document_delete},
    {Op::document_patch, Wrapping::both,
     {{kDocClass, kPayloadDict, {"catalog", Default::required, Declared::none_value},
       kDocPath, kAcl}},
     R"(Update some fields of a document

        Args:
            doc_class: Document Class
            catalog: Display Catalog
            payload: Field to be modified and its new value
            doc_path: path to document, could be /_id/xxx or /field1/value1/field2/value2
            acl: Access Control List

        Returns:
            Display form of modified document (lazy mode forced to be true)
        )",
     document_patch},
    {Op::document_put, Wrapping::both,
     {{kDocClass, kPayloadDict, kDocPath, {"create", Default::false_}, kAcl}},
     R"(Update the whole document

        Args:
            doc_class: Document Class
            create: Create the document if not exist
            payload: Field to be modified and its new value
            doc_path: path to document, could be /_id/xxx or /field1/value1/field2/value2
            acl: Access Control List

        Returns:
            Display form of modified document (lazy mode forced to be true, and will return whole document)
        )",
     document_put},
    {Op::document_post, Wrapping::both, {{kDocClass, kPayloadDict, kDocPath, kAcl}},
     R"(Save the new document if not exist

        Args:
            doc_class: Document Class
            payload: Field to be modified and its new value
            doc_path: path to document, could be /_id/xxx or /field1/value1/field2/value2
            acl: Access Control List

        Returns:
            Display form of saved document (lazy mode forced to be true, and will return whole document)
        )",
     document_post},
    {Op::action_post, Wrapping::error_only,
     {{kDocClass, kPayloadDict, kDocPath,
       {"action_path", Default::required, Declared::str}, kAcl}},
     R"(Doing an action of a path

        Args:
            doc_class: Document Class
            action_path: Path to action
            payload: Field to be modified and its new value
            doc_path: path to document, could be /_id/xxx or /field1/value1/field2/value2
            acl: Access Control List

        Returns:
            result of the chosen method
        )",
     action_post},
};

// This becomes RestApi.__doc__ through compat::docstring when the class namespace is built.
constexpr const char* kClassDoc = R"(Qen REST API: the REST facade of the document store.

    Every operation is a class method; the public ones answer a result pair
    (body, status) that a web layer sends back as it is.

    URL model, after the service location:

        /prefix/resource/path_to_doc/_/field_path/action

        prefix: fixed API prefix, for example /api/v1/
        resource: the document class; matched without regard to case
        path_to_doc: /_id/id_number searches by identifier;
            /field_name/field_value searches by field values (repeatable, as
            in /field1/value1/field2/value2); passed as doc_path
        /_/: separator between the document part and the action part
        field_path: the object below the document whose action is called;
            may have several levels; within a list field, fetching by keyword
            has priority; passed as action_path together with the action
        action: the method to be called

    HTTP verbs:

        /prefix/                          POST: root_post
        /prefix/resource                  GET: collection_get
                                          POST: collection_post
                                          DELETE: collection_delete
        /prefix/resource/path_to_doc      GET: document_get
                                          POST: document_post
                                          DELETE: document_delete
                                          PUT: document_put
                                          PATCH: document_patch
        /prefix/resource/path_to_doc/_/path_to_object/action
                                          POST: action_post
    )";

// Looks a name up in the module namespace as the class body would; held,
// since what follows (subscripts, decorators) runs Python code.
ref global(State& st, const char* name) {
  // PyDict_GetItemString sets no error when the key is missing. The borrowed entry is held here so
  // that it lives on even if Python code run later rebinds that name in the module.
  ref value = ref::borrow(PyDict_GetItemString(PyModule_GetDict(st.module), name));
  // A missing name raises NameError, with the same message as a class body would give.
  if (!value) {
    PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
    fail();
  }
  return value;
}

// The result is an empty ref for Declared::none, and make_operation then adds no annotation for
// that parameter.
ref declared_type(State& st, Declared d) {
  switch (d) {
    case Declared::type_document:
      // `Type[Document]` is built again by a subscript each time it is asked for. This subscript
      // runs Python code.
      return check(PyObject_GetItem(global(st, "Type").get(), global(st, "Document").get()));
    case Declared::str: return ref::borrow(reinterpret_cast<PyObject*>(&PyUnicode_Type));
    case Declared::dict: return ref::borrow(reinterpret_cast<PyObject*>(&PyDict_Type));
    case Declared::list: return ref::borrow(reinterpret_cast<PyObject*>(&PyList_Type));
    case Declared::bool_: return ref::borrow(reinterpret_cast<PyObject*>(&PyBool_Type));
    case Declared::base: return global(st, "Base");
    case Declared::catalog: {
      // `Union[...]` is subscripted with a tuple of str, dict and the type of None. This matches
      // `Union[str, dict, None]`.
      ref members = check(PyTuple_Pack(3, &PyUnicode_Type, &PyDict_Type, Py_TYPE(Py_None)));
      return check(PyObject_GetItem(global(st, "Union").get(), members.get()));
    }
    // The annotation here is None itself. document_patch's catalog parameter uses it.
    case Declared::none_value: return ref::borrow(Py_None);
    case Declared::none: break;
  }
  return ref();
}

// The declared type as written in source, for the `__annotate__` of 3.14+:
// the same names looked up in the module namespace as declared_type() does.
const char* declared_text(Declared d) {
  // Each case here must match the same case in declared_type, because both feed one parameter
  // name. The nullptr for none is never stored, since the caller only reaches here after
  // declared_type has returned a value.
  switch (d) {
    case Declared::type_document: return "Type[Document]";
    case Declared::str: return "str";
    case Declared::dict: return "dict";
    case Declared::list: return "list";
    case Declared::bool_: return "bool";
    case Declared::base: return "Base";
    case Declared::catalog: return "Union[str, dict, None]";
    case Declared::none_value: return "None";
    case Declared::none: break;
  }
  return nullptr;
}

// The returned pointers are borrowed singletons. nullptr marks a required parameter, and callers
// take their own reference with Py_NewRef.
PyObject* default_value(Default d) {
  switch (d) {
    case Default::none: return Py_None;
    case Default::true_: return Py_True;
    case Default::false_: return Py_False;
    case Default::required: break;
  }
  return nullptr;
}

// This builds one function from its OpDef: the parameter names with "cls" first, the defaults, the
// annotations together with their texts, the qualified name and the doc. It is built from the
// module's own function type.
ref make_operation(State& st, const OpDef& def, PyObject* module_name) {
  const int index = static_cast<int>(def.op);
  // Each tuple is filled before the next object is made (which may start a
  // collection on 3.11) and before the declared types are looked up (a
  // subscript of `Type` runs Python code): no one meets an empty slot.
  Py_ssize_t n = 0, ndef = 0;
  // This counts the named parameters and those with defaults. For collection_delete (doc_class,
  // acl, drop), n is 3 and ndef is 2. The name tuple is then (cls, doc_class, acl, drop) and the
  // defaults are (None, False).
  for (const ParamDef& p : def.params) {
    if (!p.name) break;
    ++n;
    ndef += default_value(p.dflt) != nullptr;
  }
  // Slot 0 holds cls, so parameter i sits at slot i + 1. The annotation loop below relies on this
  // when it reads the name back.
  ref params_tuple = check(PyTuple_New(n + 1));
  PyTuple_SET_ITEM(params_tuple.get(), 0, interned("cls").release());
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyTuple_SET_ITEM(params_tuple.get(), i + 1, interned(def.params[static_cast<size_t>(i)].name).release());
  }
  ref defaults_tuple = check(PyTuple_New(ndef));
  // k advances only for parameters that have a default, so the defaults stay in parameter order
  // with the required ones skipped.
  for (Py_ssize_t i = 0, k = 0; i < n; ++i) {
    if (PyObject* d = default_value(def.params[static_cast<size_t>(i)].dflt)) {
      PyTuple_SET_ITEM(defaults_tuple.get(), k++, Py_NewRef(d));
    }
  }
  ref annotations = check(PyDict_New());
  ref annotation_texts = check(PyDict_New());
  // Both dicts are keyed by the same interned name objects as the parameter tuple. One maps each
  // name to the evaluated type and the other to its text, for `__annotate__`.
  for (Py_ssize_t i = 0; i < n; ++i) {
    const Declared declared = def.params[static_cast<size_t>(i)].declared;
    if (ref t = declared_type(st, declared)) {
      const ref pname = ref::borrow(PyTuple_GET_ITEM(params_tuple.get(), i + 1));
      check_status(PyDict_SetItem(annotations.get(), pname.get(), t.get()));
      check_status(PyDict_SetItem(annotation_texts.get(), pname.get(),
                                  str(declared_text(declared)).get()));
    }
  }
  // For example this gives "RestApi.collection_get". The name comes from the interned op_name of
  // this operation.
  ref qualname = check(PyUnicode_FromFormat("RestApi.%U", st.op_name[index].get()));
  // parse_catalog has no doc, so its doc is None.
  ref doc = def.doc ? compat::docstring(def.doc) : ref::borrow(Py_None);
  // The pointers are borrowed from this function's locals and from the state. They all stay alive
  // until new_operation returns.
  OperationDef op{st.op_name[index].get(), qualname.get(), module_name,
                  doc.get(), params_tuple.get(), defaults_tuple.get(),
                  annotations.get(), def.body, &st, st.module};
  op.annotation_texts = annotation_texts.get();
  return new_operation(reinterpret_cast<PyTypeObject*>(st.function_type.get()), op);
}

// func is taken by value, so its reference is released once the call is done. The decorator's
// result can be any object, and it replaces func.
ref apply(PyObject* decorator, ref func) {
  return check(PyObject_CallOneArg(decorator, func.get()));
}

}  // namespace

// This needs st.op_name and function_type to be set. It also needs error_handle and auth_required
// in the module namespace, so define_wrappers must run first. Every op_classmethod entry is filled
// here, and call_op uses these entries to recognise RestApi's own classmethods.
void build_rest_api(State& st) {
  ref module_name = check(PyModule_GetNameObject(st.module));
  ref ns = check(PyDict_New());
  // `__module__`, `__doc__` and `__qualname__` are the entries a class statement would put in its
  // namespace before the body runs.
  check_status(PyDict_SetItemString(ns.get(), "__module__", module_name.get()));
  check_status(PyDict_SetItemString(ns.get(), "__doc__", compat::docstring(kClassDoc).get()));
  check_status(PyDict_SetItemString(ns.get(), "__qualname__", str("RestApi").get()));
  for (const OpDef& def : kOps) {
    const int index = static_cast<int>(def.op);
    ref func = make_operation(st, def, module_name.get());
    // Both wrappers are looked up again for each operation. Rebinding either name during the build
    // can therefore change the wrapper used for later operations.
    ref error_handle = global(st, "error_handle");
    ref auth_required = global(st, "auth_required");
    // auth_required reads the position of acl from the function it receives. So it must see the
    // bare operation, whose parameter table holds that position, before error_handle is applied.
    if (def.wrapping == Wrapping::both) func = apply(auth_required.get(), std::move(func));
    if (def.wrapping != Wrapping::plain) func = apply(error_handle.get(), std::move(func));
    // The classmethod goes both into the namespace and into the state. call_op can then compare
    // what `cls.<op>` resolves to against this exact object.
    ref method = check(PyClassMethod_New(func.get()));
    check_status(PyDict_SetItem(ns.get(), st.op_name[index].get(), method.get()));
    st.op_classmethod[index] = std::move(method);
  }
  // With no bases the class derives from object only, as `class RestApi:` would.
  ref bases = check(PyTuple_New(0));
  // Calling type with the name, bases and namespace runs the same class creation as a class
  // statement. This includes `__set_name__` on the namespace values.
  ref cls = check(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PyType_Type),
                                               str("RestApi").get(), bases.get(),
                                               ns.get(), nullptr));
  // `RestApi.op(...)` binds the class at every call; the module keeps
  // RestApi alive anyway, so each function may keep that binding.
  ref func_name = str("__func__");
  // `__func__` is the outermost function: the wrapper for wrapped operations, or the bare
  // operation for plain ones. keep_binding is applied only when that object is of the module's own
  // function type, and anything else is left as it is.
  for (const OpDef& def : kOps) {
    ref func = getattr(st.op_classmethod[static_cast<int>(def.op)].get(), func_name.get());
    if (Py_IS_TYPE(func.get(), st.own_function_type)) keep_binding(func.get(), cls.get());
  }
  // PyModule_AddObjectRef takes its own reference, so the local cls still releases its reference
  // when the function returns.
  check_status(PyModule_AddObjectRef(st.module, "RestApi", cls.get()));
}

}  // namespace qen::rest
