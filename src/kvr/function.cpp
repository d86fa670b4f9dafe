// The native function type's out-of-line code (see function.hpp).
#include "kvr/function.hpp"

#include <string>
#include <unordered_map>

namespace kvr {

Signature compile_signature(const std::string &name, const std::string &params,
                                   nb::handle globals) {
    Signature s;
    s.name = name;
    // Compiling is the costly part of making a function, and many functions
    // share a parameter list: each list is compiled once per process. Running
    // the compiled `def` evaluates the defaults anew for every function, in
    // the module's namespace, as each def statement of a module does.
    static auto *compiled = new std::unordered_map<std::string, PyObject *>();  // kept for the process
    PyObject *code;
    auto found = compiled->find(params);
    if (found != compiled->end()) {
        code = found->second;
    } else {
        std::string src = "from __future__ import annotations\ndef _kvr_proto" + params + ":\n    pass\n";
        code = Py_CompileString(src.c_str(), ("<kvr:" + name + ">").c_str(), Py_file_input);
        if (!code) throw nb::python_error();
        compiled->emplace(params, code);
    }
    nb::object scope;  // without a module: the builtins alone
    if (!globals.is_valid() || globals.is_none()) {
        nb::dict d;
        d["__builtins__"] = nb::module_::import_("builtins");
        scope = d;
    } else {
        scope = nb::borrow(globals);
    }
    nb::dict ns;
    nb::object res = nb::steal(PyEval_EvalCode(code, scope.ptr(), ns.ptr()));
    if (!res.is_valid())
        throw nb::python_error();
    s.proto = ns["_kvr_proto"];
    // The prototype's code and names are the function's own.
    s.proto.attr("__code__") = s.proto.attr("__code__").attr("replace")(nb::arg("co_name") = name);
    s.proto.attr("__name__") = nb::str(name.c_str());
    s.proto.attr("__qualname__") = nb::str(name.c_str());
    nb::object co = s.proto.attr("__code__");
    s.argcount = nb::cast<Py_ssize_t>(co.attr("co_argcount"));
    s.posonly = nb::cast<Py_ssize_t>(co.attr("co_posonlyargcount"));
    s.kwonly = nb::cast<Py_ssize_t>(co.attr("co_kwonlyargcount"));
    int flags = nb::cast<int>(co.attr("co_flags"));
    s.varargs = flags & CO_VARARGS;
    s.varkw = flags & CO_VARKEYWORDS;
    // Parameter names in a code object are interned by the compiler; the
    // tuple keeps them alive for as long as the signature.
    s.varnames = co.attr("co_varnames");
    PyObject *vn = s.varnames.ptr();
    for (size_t i = 0; i < s.named(); ++i) s.names.push_back(PyTuple_GET_ITEM(vn, i));
    Py_ssize_t extra = (Py_ssize_t)s.named();
    for (Py_ssize_t i = 0; i < s.argcount; ++i) s.slot_names.push_back(s.names[i]);
    if (s.varargs) s.slot_names.push_back(PyTuple_GET_ITEM(vn, extra++));
    for (Py_ssize_t i = s.argcount; i < s.argcount + s.kwonly; ++i) s.slot_names.push_back(s.names[i]);
    if (s.varkw) s.slot_names.push_back(PyTuple_GET_ITEM(vn, extra++));
    return s;
}

}  // namespace kvr
