// The module context's out-of-line code (see context.hpp).
#include "kvr/context.hpp"

#include <cctype>
#include <string>
#include <vector>

namespace kvr {

namespace detail {

// Turns import-table rows into names bound in a module, at load or on first read. Module::imports
// splits a row into words, parses them into Bindings, then adds the values at once or, for a lazy
// row, appends entries to s.lazy. A later read through global_of or module_getattr finds the entry
// with lazy_entry and binds it in s.dict through read_lazy and bind_lazy, so the next read finds
// it in the dictionary. The lazy list and the dictionary in ModuleState are what the load and read
// halves share.
PyObject *intern(const std::string &text) {
    PyObject *s = PyUnicode_InternFromString(text.c_str());
    if (!s) throw nb::python_error();
    return s;  // kept for the process
}

[[noreturn]] void bad_import_row(const char *row, const char *why) {
    raise(PyExc_SystemError, std::string("import table row '") + row + "': " + why);
}

// A comma ends the current word and is a word itself, so "x,y" and "x , y" both give "x", ",",
// "y". Runs of blanks give no empty words.
std::vector<std::string> words(const std::string &text) {
    std::vector<std::string> out;
    std::string w;
    for (char ch : text) {
        if (ch == ' ' || ch == '\t' || ch == ',') {
            if (!w.empty()) out.push_back(w);
            w.clear();
            if (ch == ',') out.push_back(",");
        } else {
            w.push_back(ch);
        }
    }
    if (!w.empty()) out.push_back(w);
    return out;
}

bool is_identifier(const std::string &w) {
    // The cast matters here and below: the ctype functions are undefined for a negative char.
    if (w.empty() || std::isdigit((unsigned char)w[0])) return false;
    for (char ch : w)
        if (!(std::isalnum((unsigned char)ch) || ch == '_')) return false;
    return true;
}

// Tests each piece between dots as an identifier. An empty piece fails, so "a..b", ".a" and "a."
// are refused, and with them relative imports.
bool is_dotted(const std::string &w) {
    size_t start = 0;
    while (true) {
        size_t dot = w.find('.', start);
        if (!is_identifier(w.substr(start, dot == std::string::npos ? std::string::npos : dot - start))) return false;
        if (dot == std::string::npos) return true;
        start = dot + 1;
    }
}

// Parses the words from index i, which is 1 after a leading "lazy" and 0 otherwise. A row is read
// whole or refused: bad_import_row throws, so no partial list gets out.
std::vector<Binding> read_import_row(const char *row, const std::vector<std::string> &w, size_t i) {
    std::vector<Binding> out;
    if (i < w.size() && w[i] == "import") {
        if (i + 1 >= w.size() || !is_dotted(w[i + 1])) bad_import_row(row, "expected a module name");
        const std::string &module = w[i + 1];
        if (i + 2 == w.size()) {
            // `import a.b` binds `a`, the top package (importing a.b on the way).
            std::string top = module.substr(0, module.find('.'));
            // "import os.path" gives name "os", module "os.path" and top true; "import os" gives
            // top false, as the module is its own top package.
            out.push_back({top, module, "", top != module});
            return out;
        }
        // With "as", the name stands for the module a.b itself and not for its top package, so top
        // stays false.
        if (i + 4 == w.size() && w[i + 2] == "as" && is_identifier(w[i + 3])) {
            out.push_back({w[i + 3], module, "", false});
            return out;
        }
        bad_import_row(row, "expected 'import module [as name]'");
    }
    if (i < w.size() && w[i] == "from") {
        if (i + 3 >= w.size() || !is_dotted(w[i + 1]) || w[i + 2] != "import")
            bad_import_row(row, "expected 'from module import name, ...'");
        const std::string &module = w[i + 1];
        size_t j = i + 3;
        // For "from m import x as y, z" starting at i = 0, j begins at 3, takes x as y, steps over
        // the comma at 6 and ends after z. The only way out is right after a name, so a trailing
        // comma is refused with "expected a name".
        while (true) {
            if (j >= w.size() || !is_identifier(w[j])) bad_import_row(row, "expected a name");
            std::string attr = w[j], name = w[j];
            ++j;
            if (j < w.size() && w[j] == "as") {
                if (j + 1 >= w.size() || !is_identifier(w[j + 1])) bad_import_row(row, "expected a name after 'as'");
                name = w[j + 1];
                j += 2;
            }
            out.push_back({name, module, attr, false});
            if (j == w.size()) return out;
            if (w[j] != ",") bad_import_row(row, "expected ',' between names");
            ++j;
        }
    }
    bad_import_row(row, "expected 'import', 'from', 'lazy' or 'hook'");
}

nb::object import_binding(const std::string &module, const std::string &attr, bool top) {
    nb::object m = import(module.c_str());
    // The full module has been imported by now, so a.b is loaded, and its failure raised, before
    // the top package is handed out.
    if (top) return import(module.substr(0, module.find('.')).c_str());
    if (attr.empty()) return m;
    return take(PyObject_GetAttrString(m.ptr(), attr.c_str()));
}

// A hook name not listed here is refused at load, so a misspelt hook row can't leave a name
// unbound until its first call.
nb::object hook_value(const char *row, const std::string &name) {
    if (name == "_sleep") return import_attr("time", "sleep");
    if (name == "_now") return import_attr("datetime", "datetime").attr("now");
    if (name == "_monotonic") return import_attr("time", "monotonic");
    bad_import_row(row, "the hooks are _sleep (time.sleep), _now (datetime.datetime.now) and "
                        "_monotonic (time.monotonic)");
}

// Compares pointers first, which settles the usual case because entry names are interned. A second
// pass compares text for a string key that is not interned; a key that is no string matches
// nothing and never reaches PyUnicode_Compare.
const LazyName *lazy_entry(ModuleState &s, PyObject *key) {
    for (const LazyName &l : s.lazy)
        if (l.name == key) return &l;
    if (!PyUnicode_Check(key)) return nullptr;
    for (const LazyName &l : s.lazy)
        if (PyUnicode_Compare(l.name, key) == 0) return &l;
    return nullptr;
}

nb::object bind_lazy(ModuleState &s, const LazyName &l) {
    nb::object v;
    {
        FirstImport importing;  // a fork waits for it (lifecycle.hpp)
        v = l.make ? l.make() : import_binding(l.module, l.attr, l.top);
    }
    // The import or make() may have let other code bind the name. SetDefault then keeps that value
    // and returns it, and v is dropped. The result is borrowed from the dictionary, so the caller
    // gets a reference of its own.
    PyObject *bound = PyDict_SetDefault(s.dict, l.name, v.ptr());  // borrowed
    if (!bound) throw nb::python_error();
    return nb::borrow(bound);
}

[[noreturn]] void no_attribute(nb::handle module, nb::handle name) {
    nb::object module_name = take(PyObject_GetAttrString(module.ptr(), "__name__"));
    raise_obj(PyExc_AttributeError,
              fcat({nb::str("module '"), module_name, nb::str("' has no attribute "), nb::repr(name)}));
}

nb::object read_lazy(nb::handle module, ModuleState &s, const LazyName &l) {
    // Only AttributeError is translated; an ImportError or another error from the binding passes
    // through unchanged.
    return try_except(PyExc_AttributeError, [&] { return bind_lazy(s, l); }, [&](nb::python_error &e) -> nb::object {
        nb::object name = nb::borrow(l.name);
        if (l.make) {
            nb::object module_name = take(PyObject_GetAttrString(module.ptr(), "__name__"));
            raise_from(e, PyExc_ImportError, fcat({nb::str("cannot make "), nb::repr(name), nb::str(" of "), nb::repr(module_name)}));
        }
        // A plain import has no attr, so its module name fills both places: "lazy import requests"
        // gives "cannot import name 'requests' from 'requests'".
        nb::str what(l.attr.empty() ? l.module.c_str() : l.attr.c_str());
        nb::str from(l.module.c_str());
        raise_from(e, PyExc_ImportError, fcat({nb::str("cannot import name "), nb::repr(what), nb::str(" from "), nb::repr(from)}));
    });
}

// Whether the package a lazy name stands for can be imported, told without
// importing it: one whose import is blocked (None in sys.modules) or that a
// finder refuses (an ImportError from its find_spec) is as one not installed.
bool lazy_available(const LazyName &l) {
    if (l.make) return true;
    // Only the top package is looked for, since find_spec on a dotted name would import the parent
    // package.
    nb::str top(l.module.substr(0, l.module.find('.')).c_str());
    nb::object loaded = found(PyDict_GetItemWithError(PyImport_GetModuleDict(), top.ptr()));
    if (loaded.is_valid()) return !loaded.is_none();
    return try_except(PyExc_ImportError, [&] { return !import_attr("importlib.util", "find_spec")(top).is_none(); },
                      [](nb::python_error &) { return false; });
}

nb::list module_dir(ModuleState &s) {
    nb::list names = take<nb::list>(PyDict_Keys(s.dict));
    // Names already in the dictionary are skipped, as the key list holds them; otherwise a lazy
    // name would show twice once bound.
    for (const LazyName &l : s.lazy)
        if (!found(PyDict_GetItemWithError(s.dict, l.name)).is_valid() && lazy_available(l))
            names.append(nb::handle(l.name));
    if (!found(PyDict_GetItemWithError(s.dict, KVR_S("__all__").ptr())).is_valid()) names.append(KVR_S("__all__"));
    return names;
}

PyFrameObject *running_frame() {
    PyFrameObject *running = PyEval_GetFrame();
    // A null frame means either no Python code is running or an error; only the error is thrown.
    throw_if_error(!running);
    return running;
}

bool running_completion() {
    PyFrameObject *running = running_frame();
    if (!running) return false;
    // rlcompleter is looked up among the loaded modules and not imported: while it isn't loaded,
    // it can't be the code that is running.
    nb::object completer = found(PyDict_GetItemWithError(PyImport_GetModuleDict(), KVR_S("rlcompleter").ptr()));
    if (!completer.is_valid()) return false;
    nb::object listing = completer.attr("Completer").attr("attr_matches").attr("__code__");
    // Compares code objects by identity, so another function that happens to be called
    // attr_matches does not count.
    return nb::handle((PyObject *)running).attr("f_code").is(listing);
}

nb::list star_names(ModuleState &s) {
    nb::list names;
    for (nb::handle name : module_dir(s))
        if (!PyUnicode_Check(name.ptr()) || PyUnicode_GET_LENGTH(name.ptr()) == 0 ||
            PyUnicode_READ_CHAR(name.ptr(), 0) != '_')
            names.append(name);
    return names;
}

nb::object module_getattr(ModuleState &s, nb::handle name) {
    nb::handle module(s.module);
    if (const LazyName *l = lazy_entry(s, name.ptr())) {
        // Completion gets an AttributeError here, before read_lazy could start an import. The name
        // stays unbound for a later real read.
        if (running_completion()) no_attribute(module, name);
        return read_lazy(module, s, *l);
    }
    if (PyUnicode_Check(name.ptr()) && PyUnicode_Compare(name.ptr(), KVR_S("__all__").ptr()) == 0)
        return star_names(s);
    no_attribute(module, name);
}

void add_lazy_hooks(Module &mod, ModuleState &s) {
    // Runs after each lazy entry is appended, and adds the hooks only when the list has just
    // reached one. The entry must therefore be appended before this call.
    if (s.lazy.size() != 1) return;
    FnOpts getattr_doc, dir_doc;
    getattr_doc.doc = "A name of the module bound on its first read (a lazy row of its import table).";
    dir_doc.doc = "The module's names, lazy ones not yet bound among them.";
    // The hook functions keep this pointer, so the state must outlive them.
    ModuleState *module = &s;
    nb::object getattr = function("__getattr__", "(name)", [module](nb::handle name) { return module_getattr(*module, name); }, s.dict, getattr_doc);
    nb::object dir = function("__dir__", "()", [module]() { return module_dir(*module); }, s.dict, dir_doc);
    for (nb::handle hook : {nb::handle(getattr), nb::handle(dir)}) {
        hook.attr("__module__") = nb::none();
        mod.add(nb::cast<std::string>(hook.attr("__name__")).c_str(), hook);
    }
}

[[noreturn]] void not_defined(nb::handle key) {
    raise_obj(PyExc_NameError, fcat({nb::str("name '"), key, nb::str("' is not defined")}));
}

// Looks in the dictionary first, so a bound or replaced value wins over its lazy entry, and the
// entry is consulted only when the key is missing.
nb::object global_of(ModuleState &s, nb::handle key) {
    if (!s.dict) not_defined(key);
    PyObject *v = PyDict_GetItemWithError(s.dict, key.ptr());
    if (v) return nb::borrow(v);
    // A null result can also mean that hashing or comparing the key failed; that error must not
    // turn into a NameError.
    if (PyErr_Occurred()) throw nb::python_error();
    // A lazy name fails as it does read through the module (a from row's
    // missing name is its statement's ImportError), so a read from C++ or
    // through a class attribute's placeholder is no AttributeError that
    // hasattr or getattr with a default would take for "no such attribute".
    if (const detail::LazyName *l = lazy_entry(s, key.ptr()))
        return read_lazy(nb::handle(s.module), s, *l);
    not_defined(key);
}
}  // namespace detail

Module &Module::imports(std::initializer_list<const char *> rows) {
    detail::ModuleState &s = state();
    for (const char *row : rows) {
        std::vector<std::string> w = detail::words(row);
        if (!w.empty() && w[0] == "hook") {
            if (w.size() != 2) detail::bad_import_row(row, "expected 'hook _name'");
            add(w[1].c_str(), detail::hook_value(row, w[1]));
            continue;
        }
        bool lazy = !w.empty() && w[0] == "lazy";
        // An empty row has no first word, so it counts as not lazy and is refused by the parser.
        std::vector<detail::Binding> names = detail::read_import_row(row, w, lazy ? 1 : 0);
        for (const detail::Binding &b : names) {
            if (!lazy) {
                add(b.name.c_str(), detail::import_binding(b.module, b.attr, b.top));
                continue;
            }
            s.lazy.push_back({detail::intern(b.name), b.module, b.attr, b.top});
            detail::add_lazy_hooks(*this, s);
        }
    }
    return *this;
}

Module &Module::lazy(const char *name, nb::object (*make)()) {
    detail::ModuleState &s = state();
    // A null make marks an entry as an import in bind_lazy, read_lazy and lazy_available, so it is
    // refused here before it could pass for an import with no module name.
    if (!make) raise(PyExc_SystemError, std::string("lazy attribute '") + name + "': nothing makes it");
    s.lazy.push_back({detail::intern(name), "", "", false, make});
    detail::add_lazy_hooks(*this, s);
    return *this;
}

}  // namespace kvr
