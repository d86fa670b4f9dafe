// The native function type's out-of-line code (see function.hpp).
#include "kvr/function.hpp"

#include <cxxabi.h>
#include <structmember.h>

#include <cctype>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

namespace kvr {

namespace {

// Reading a parameter list without the compiler. Compiling is the costly part
// of making a function (a module makes hundreds at load), yet most lists are
// plain: names, `*`, `/`, `*args`, `**kwargs`, constant defaults (None, True,
// False, a decimal number, a plain quoted text) and annotations written the
// way the interpreter spells them back as text. For those the prototype is
// made from a template's code object with the names put in, which gives the
// very code object, defaults and annotations the compiler gives; any other
// list (and any list in error) goes to the compiler.
struct PlainParam {
    enum Kind { Positional, Star, DoubleStar } kind = Positional;
    std::string name;        // empty for a bare `*` or `/`
    std::string annotation;  // text, or empty
    std::string fallback;    // the default's text, or empty
    bool slash = false;
};

bool is_name(const std::string &t) {
    static const char *const keywords[] = {
        "False", "None", "True", "and", "as", "assert", "async", "await", "break", "class", "continue",
        "def", "del", "elif", "else", "except", "finally", "for", "from", "global", "if", "import", "in",
        "is", "lambda", "nonlocal", "not", "or", "pass", "raise", "return", "try", "while", "with", "yield"};
    if (t.empty() || !(isalpha((unsigned char)t[0]) || t[0] == '_')) return false;
    for (char ch : t)
        if (!(isalnum((unsigned char)ch) || ch == '_') || (unsigned char)ch >= 0x80) return false;
    for (const char *k : keywords)
        if (t == k) return false;
    return true;
}

// An annotation of the plain forms, as the interpreter spells it back
// (`from __future__ import annotations` keeps the text it unparses): dotted
// names, subscripts, lists inside them, ", " between items, " | " between
// alternatives and quoted texts (spelled back in single quotes). `spelled`
// receives that text; false for any other form.
struct AnnotationReader {
    const std::string &t;
    std::string &out;
    size_t i = 0;
    bool name() {
        size_t start = i;
        while (i < t.size() && (isalnum((unsigned char)t[i]) || t[i] == '_')) ++i;
        std::string n = t.substr(start, i - start);
        out += n;
        return !n.empty() && (n == "None" || n == "True" || n == "False" || is_name(n));
    }
    bool eat(const char *w) {
        size_t n = strlen(w);
        if (t.compare(i, n, w) != 0) return false;
        i += n;
        out += w;
        return true;
    }
    bool quoted() {
        char q = t[i++];
        size_t start = i;
        while (i < t.size() && t[i] != q) {
            unsigned char ch = (unsigned char)t[i++];
            if (ch == '\'' || ch == '"' || ch == '\\' || ch < 0x20 || ch >= 0x7f) return false;
        }
        if (i == t.size()) return false;
        out += "'" + t.substr(start, i - start) + "'";
        ++i;
        return true;
    }
    bool items(char close) {
        if (!expr()) return false;
        while (eat(", "))
            if (!expr()) return false;
        if (i >= t.size() || t[i] != close) return false;
        out += t[i++];
        return true;
    }
    bool primary() {
        if (i < t.size() && (t[i] == '\'' || t[i] == '"')) return quoted();
        if (eat("[")) return items(']');
        if (!name()) return false;
        while (eat("."))
            if (!name()) return false;
        while (eat("["))
            if (!items(']')) return false;
        return true;
    }
    bool expr() {
        if (!primary()) return false;
        while (eat(" | "))
            if (!primary()) return false;
        return true;
    }
};

bool plain_annotation(const std::string &t, std::string &spelled) {
    spelled.clear();
    AnnotationReader r{t, spelled};
    return !t.empty() && t[0] != '[' && r.expr() && r.i == t.size();
}

bool plain_decimal(const std::string &t, bool &is_float) {
    size_t i = t[0] == '-' ? 1 : 0;
    size_t digits = i;
    while (i < t.size() && isdigit((unsigned char)t[i])) ++i;
    if (i == digits || (t[digits] == '0' && i - digits > 1)) return false;
    is_float = false;
    if (i == t.size()) return true;
    if (t[i] != '.') return false;
    size_t frac = ++i;
    while (i < t.size() && isdigit((unsigned char)t[i])) ++i;
    is_float = true;
    return i == t.size() && i > frac;
}

// The value of a dotted name (`name.attr...`) read in `scope` (then its
// builtins), as a def's default reads it; an invalid object when the text is
// not a dotted name or a lookup fails (the compiler's def then reports it).
nb::object plain_lookup(const std::string &t, nb::handle scope) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        size_t dot = t.find('.', start);
        parts.push_back(t.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (!is_name(parts.back())) return {};
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    PyObject *v = PyDict_GetItemString(scope.ptr(), parts[0].c_str());
    if (!v) {
        // The builtins a def made in `scope` reads: the scope's own, else the
        // running code's.
        PyObject *b = PyDict_GetItemString(scope.ptr(), "__builtins__");
        if (!b) b = PyEval_GetBuiltins();
        if (b && PyModule_Check(b)) b = PyModule_GetDict(b);
        if (b && PyDict_Check(b)) v = PyDict_GetItemString(b, parts[0].c_str());
    }
    if (!v) return {};
    nb::object value = nb::borrow(v);
    for (size_t i = 1; i < parts.size(); ++i) {
        PyObject *next = PyObject_GetAttrString(value.ptr(), parts[i].c_str());
        if (!next) {
            discard_exception();
            return {};
        }
        value = nb::steal(next);
    }
    return value;
}

// The value of a constant default, or an invalid object when the text is
// not one of the plain forms.
nb::object plain_constant(const std::string &t, nb::handle scope) {
    if (t.empty()) return {};
    if (isalpha((unsigned char)t[0]) || t[0] == '_') {
        if (t == "None" || t == "True" || t == "False") {}
        else return plain_lookup(t, scope);
    }
    if (t == "None") return nb::none();
    if (t == "True") return nb::bool_(true);
    if (t == "False") return nb::bool_(false);
    if (t.size() >= 2 && (t[0] == '\'' || t[0] == '"') && t.back() == t[0]) {
        std::string body = t.substr(1, t.size() - 2);
        bool name_chars = true;
        for (char ch : body) {
            if (ch == t[0] || ch == '\\' || (unsigned char)ch < 0x20 || (unsigned char)ch >= 0x7f) return {};
            if (!(isalnum((unsigned char)ch) || ch == '_')) name_chars = false;
        }
        PyObject *u = take(PyUnicode_FromStringAndSize(body.data(), (Py_ssize_t)body.size())).release().ptr();
        // The compiler interns the constants made of name characters alone.
        if (name_chars) PyUnicode_InternInPlace(&u);
        return nb::steal(u);
    }
    bool is_float = false;
    if (!plain_decimal(t, is_float)) return {};
    return take(is_float ? PyFloat_FromDouble(PyOS_string_to_double(t.c_str(), nullptr, nullptr))
                         : PyLong_FromString(t.c_str(), nullptr, 10));
}

std::string trimmed(const std::string &t) {
    size_t a = t.find_first_not_of(' '), b = t.find_last_not_of(' ');
    return a == std::string::npos ? std::string() : t.substr(a, b - a + 1);
}

// Splits "(a, b: int = 1, *, c) -> str" into its parameters and return
// annotation; false when the text is not of the plain forms.
bool read_plain(const std::string &text, std::vector<PlainParam> &out, std::string &returns) {
    size_t open = text.find_first_not_of(' ');
    if (open == std::string::npos || text[open] != '(') return false;
    size_t close = text.find(')', open);
    if (close == std::string::npos) return false;
    std::string rest = trimmed(text.substr(close + 1));
    if (!rest.empty()) {
        if (rest.compare(0, 2, "->") != 0) return false;
        if (!plain_annotation(trimmed(rest.substr(2)), returns)) return false;
    }
    std::string inner = text.substr(open + 1, close - open - 1);
    if (trimmed(inner).empty()) return true;
    std::vector<std::string> pieces;
    int depth = 0;
    size_t start = 0;
    for (size_t i = 0; i <= inner.size(); ++i) {
        char ch = i < inner.size() ? inner[i] : ',';
        if (ch == '[') ++depth;
        else if (ch == ']') --depth;
        else if (ch == '(' || ch == ')' || ch == '{' || ch == '#' || ch == '\n' || ch == '\t') return false;
        else if (ch == ',' && depth == 0) {
            pieces.push_back(trimmed(inner.substr(start, i - start)));
            start = i + 1;
        }
    }
    for (const std::string &piece : pieces) {
        PlainParam p;
        std::string body = piece;
        if (body == "/") { p.slash = true; out.push_back(p); continue; }
        if (body.compare(0, 2, "**") == 0) { p.kind = PlainParam::DoubleStar; body = body.substr(2); }
        else if (body.compare(0, 1, "*") == 0) { p.kind = PlainParam::Star; body = body.substr(1); }
        size_t eq = body.find('=');
        if (eq != std::string::npos) {
            if (p.kind != PlainParam::Positional) return false;
            p.fallback = trimmed(body.substr(eq + 1));
            if (p.fallback.empty()) return false;
            body = body.substr(0, eq);
        }
        size_t colon = body.find(':');
        if (colon != std::string::npos) {
            if (!plain_annotation(trimmed(body.substr(colon + 1)), p.annotation)) return false;
            body = body.substr(0, colon);
        }
        p.name = trimmed(body);
        if (p.name.empty()) {
            if (p.kind != PlainParam::Star || !p.annotation.empty()) return false;
        } else if (!is_name(p.name)) {
            return false;
        }
        out.push_back(p);
    }
    return true;
}

// Module code compiled from parameter lists, by list, kept for the process:
// many functions share a list, and compiling is the costly part of making a
// function. The empty key holds the template, the code of a function with no
// parameters, whose copies the plain lists use.
std::unordered_map<std::string, PyObject *> &compiled_lists() {
    static auto *compiled = new std::unordered_map<std::string, PyObject *>();
    return *compiled;
}

PyObject *compiled_list(const std::string &name, const std::string &params) {
    auto &compiled = compiled_lists();
    auto found = compiled.find(params);
    if (found != compiled.end()) return found->second;
    std::string src = "from __future__ import annotations\ndef _kvr_proto" + params + ":\n    pass\n";
    PyObject *code = take(Py_CompileString(src.c_str(), ("<kvr:" + name + ">").c_str(), Py_file_input)).release().ptr();
    compiled.emplace(params, code);
    return code;
}

PyObject *template_code() {
    auto &compiled = compiled_lists();
    auto found = compiled.find("");
    if (found != compiled.end()) return found->second;
    nb::handle module_code(compiled_list("_kvr_proto", "()"));
    PyObject *code = nullptr;
    for (nb::handle c : nb::borrow<nb::tuple>(module_code.attr("co_consts")))
        if (PyCode_Check(c.ptr())) code = c.ptr();
    if (!code) raise(PyExc_SystemError, "no function in the template's code");
    compiled.emplace("", Py_NewRef(code));
    return code;
}

// The prototype of a plain parameter list, or an invalid object when the
// list is not plain or breaks a rule of the language (the compiler then
// reports it). `scope` is the namespace the prototype is made in.
nb::object plain_prototype(const std::string &name, const std::string &params, nb::handle scope) {
    std::vector<PlainParam> ps;
    std::string returns;
    if (!read_plain(params, ps, returns)) return {};
    std::vector<const PlainParam *> positional, kwonly;
    const PlainParam *star = nullptr, *double_star = nullptr;
    bool seen_star = false, seen_default = false;
    Py_ssize_t posonly = 0;
    std::vector<std::string> seen;
    for (const PlainParam &p : ps) {
        if (double_star) return {};  // nothing follows **kwargs
        if (!p.name.empty()) {
            for (const std::string &n : seen)
                if (n == p.name) return {};
            seen.push_back(p.name);
        }
        if (p.slash) {
            if (seen_star || posonly || positional.empty()) return {};
            posonly = (Py_ssize_t)positional.size();
        } else if (p.kind == PlainParam::DoubleStar) {
            double_star = &p;
        } else if (p.kind == PlainParam::Star) {
            if (seen_star) return {};
            seen_star = true;
            if (!p.name.empty()) star = &p;
        } else if (seen_star) {
            kwonly.push_back(&p);
        } else {
            if (p.fallback.empty() && seen_default) return {};
            seen_default = seen_default || !p.fallback.empty();
            positional.push_back(&p);
        }
    }
    if (seen_star && !star && kwonly.empty()) return {};  // a bare `*` needs a keyword-only parameter
    // The defaults, made before anything else so that a form not plain after
    // all still goes to the compiler.
    nb::list defaults;
    nb::dict kwdefaults;
    for (const PlainParam *p : positional)
        if (!p->fallback.empty()) {
            nb::object v = plain_constant(p->fallback, scope);
            if (!v.is_valid()) return {};
            defaults.append(v);
        }
    for (const PlainParam *p : kwonly)
        if (!p->fallback.empty()) {
            nb::object v = plain_constant(p->fallback, scope);
            if (!v.is_valid()) return {};
            kwdefaults[p->name.c_str()] = v;
        }
    nb::handle t(template_code());
        std::vector<const PlainParam *> order(positional);
    order.insert(order.end(), kwonly.begin(), kwonly.end());
    if (star) order.push_back(star);
    if (double_star) order.push_back(double_star);
    nb::object varnames = take(PyTuple_New((Py_ssize_t)order.size()));
    for (size_t i = 0; i < order.size(); ++i) {
        PyObject *n = take(PyUnicode_FromString(order[i]->name.c_str())).release().ptr();
        PyUnicode_InternInPlace(&n);
        PyTuple_SET_ITEM(varnames.ptr(), (Py_ssize_t)i, n);
    }
    int flags = nb::cast<int>(t.attr(KVR_S("co_flags"))) | (star ? CO_VARARGS : 0) | (double_star ? CO_VARKEYWORDS : 0);
    nb::object code = t.attr(KVR_S("replace"))(
        nb::arg("co_argcount") = (Py_ssize_t)positional.size(), nb::arg("co_posonlyargcount") = posonly,
        nb::arg("co_kwonlyargcount") = (Py_ssize_t)kwonly.size(), nb::arg("co_nlocals") = (Py_ssize_t)order.size(),
        nb::arg("co_flags") = flags, nb::arg("co_varnames") = varnames, nb::arg("co_name") = nb::str(name.c_str()),
        nb::arg("co_filename") = nb::str(("<kvr:" + name + ">").c_str()));
    nb::object proto = take(PyFunction_New(code.ptr(), scope.ptr()));
    if (nb::len(defaults)) checked(PyFunction_SetDefaults(proto.ptr(), take(PyList_AsTuple(defaults.ptr())).ptr()));
    if (nb::len(kwdefaults)) checked(PyFunction_SetKwDefaults(proto.ptr(), kwdefaults.ptr()));
    // Annotations in the compiler's order: the positional parameters after
    // the positional-only ones, then *args, the keyword-only ones, **kwargs
    // and the return.
    nb::dict annotations;
    auto annotate = [&](const PlainParam *p) {
        if (p && !p->annotation.empty()) annotations[nb::str(p->name.c_str())] = nb::str(p->annotation.c_str());
    };
    for (size_t i = (size_t)posonly; i < positional.size(); ++i) annotate(positional[i]);
    for (size_t i = 0; i < (size_t)posonly; ++i) annotate(positional[i]);
    annotate(star);
    for (const PlainParam *p : kwonly) annotate(p);
    annotate(double_star);
    if (!returns.empty()) annotations["return"] = nb::str(returns.c_str());
    if (nb::len(annotations)) checked(PyFunction_SetAnnotations(proto.ptr(), annotations.ptr()));
    return proto;
}

}  // namespace

Signature compile_signature(const std::string &name, const std::string &params,
                                   nb::handle globals) {
    Signature s;
    s.name = name;
    nb::object scope;  // without a module: the builtins alone
    if (!globals.is_valid() || globals.is_none()) {
        nb::dict d;
        d["__builtins__"] = nb::module_::import_("builtins");
        scope = d;
    } else {
        scope = nb::borrow(globals);
    }
    s.proto = plain_prototype(name, params, scope);
    if (!s.proto.is_valid()) {
        // Running the compiled `def` evaluates the defaults anew for every
        // function, in the module's namespace, as each def statement of a
        // module does.
        PyObject *code = compiled_list(name, params);
        nb::dict ns;
        nb::object res = nb::steal(PyEval_EvalCode(code, scope.ptr(), ns.ptr()));
        if (!res.is_valid())
            throw nb::python_error();
        s.proto = ns["_kvr_proto"];
        // The prototype's code and names are the function's own.
        s.proto.attr("__code__") = s.proto.attr("__code__").attr("replace")(nb::arg("co_name") = name);
    }
    nb::str text_name(name.c_str());
    s.proto.attr(KVR_S("__name__")) = text_name;
    s.proto.attr(KVR_S("__qualname__")) = text_name;
    nb::object co = s.proto.attr(KVR_S("__code__"));
    s.argcount = nb::cast<Py_ssize_t>(co.attr(KVR_S("co_argcount")));
    s.posonly = nb::cast<Py_ssize_t>(co.attr(KVR_S("co_posonlyargcount")));
    s.kwonly = nb::cast<Py_ssize_t>(co.attr(KVR_S("co_kwonlyargcount")));
    int flags = nb::cast<int>(co.attr(KVR_S("co_flags")));
    s.varargs = flags & CO_VARARGS;
    s.varkw = flags & CO_VARKEYWORDS;
    // Parameter names in a code object are interned by the compiler; the
    // tuple keeps them alive for as long as the signature.
    s.varnames = co.attr(KVR_S("co_varnames"));
    PyObject *vn = s.varnames.ptr();
    for (size_t i = 0; i < s.named(); ++i) s.names.push_back(PyTuple_GET_ITEM(vn, i));
    Py_ssize_t extra = (Py_ssize_t)s.named();
    for (Py_ssize_t i = 0; i < s.argcount; ++i) s.slot_names.push_back(s.names[i]);
    if (s.varargs) s.slot_names.push_back(PyTuple_GET_ITEM(vn, extra++));
    for (Py_ssize_t i = s.argcount; i < s.argcount + s.kwonly; ++i) s.slot_names.push_back(s.names[i]);
    if (s.varkw) s.slot_names.push_back(PyTuple_GET_ITEM(vn, extra++));
    return s;
}

namespace detail {

void fill_function(FunctionObject *f, nb::object &proto, const std::string &name, nb::handle globals,
                   const FnOpts &opts) {
    f->dict = take(PyDict_New()).release().ptr();
    // Borrowed from the prototype, which keeps them.
    PyObject *defs = PyFunction_GetDefaults(proto.ptr());
    PyObject *kwdefs = PyFunction_GetKwDefaults(proto.ptr());
    if (defs) f->defaults = Py_NewRef(defs);
    if (kwdefs) f->kwdefaults = Py_NewRef(kwdefs);
    // The prototype's annotations, an empty dict where it has none (as
    // reading `__annotations__` of a function makes one).
    PyObject *ann = PyFunction_GetAnnotations(proto.ptr());
    if (!ann) {
        if (PyErr_Occurred()) throw nb::python_error();
        nb::object empty = take(PyDict_New());
        checked(PyFunction_SetAnnotations(proto.ptr(), empty.ptr()));
        ann = PyFunction_GetAnnotations(proto.ptr());
    }
    nb::dict d = nb::borrow<nb::dict>(f->dict);
    d[KVR_S("__name__")] = nb::str(name.c_str());
    d[KVR_S("__qualname__")] = nb::str(opts.qualname ? opts.qualname : name.c_str());
    if (opts.module) {
        d[KVR_S("__module__")] = nb::str(opts.module);
    } else if (globals.is_valid() && PyDict_Check(globals.ptr())) {
        if (PyObject *m = PyDict_GetItemWithError(globals.ptr(), KVR_S("__name__").ptr()))
            d[KVR_S("__module__")] = nb::borrow(m);
        else if (PyErr_Occurred())
            throw nb::python_error();
    }
    d[KVR_S("__doc__")] = opts.doc ? nb::object(nb::str(opts.doc)) : nb::none();
    d[KVR_S("__annotations__")] = nb::borrow(ann);
    if (opts.abstract) d[KVR_S("__isabstractmethod__")] = nb::bool_(true);
    f->proto = proto.release().ptr();
}

[[noreturn]] void argtuple_invalid(const Signature &s, bool exact, Py_ssize_t expected,
                                   Py_ssize_t given, const char *more_or_less) {
    std::string msg = s.name + "() takes " + (exact ? "exactly" : more_or_less) + " " +
                      std::to_string(expected) + " positional argument" + plural(expected) +
                      " (" + std::to_string(given) + " given)";
    raise(PyExc_TypeError, msg);
}

std::string text(PyObject *o) {
    PyObject *b = PyUnicode_AsEncodedString(o, "utf-8", "surrogatepass");
    if (!b) {
        PyErr_Clear();
        return "?";
    }
    std::string r(PyBytes_AS_STRING(b), (size_t)PyBytes_GET_SIZE(b));
    Py_DECREF(b);
    return r;
}

void bind(const FunctionObject *f, PyObject *const *args, size_t nargsf, PyObject *kwnames,
          PyObject **slots, nb::object &va, nb::object &vk, Held &held) {
    const Signature &s = *f->sig;
    Py_ssize_t n = PyVectorcall_NARGS(nargsf);
    if (f->no_arguments_wording) {
        if (kwnames && PyTuple_GET_SIZE(kwnames)) raise(PyExc_TypeError, s.name + "() takes no keyword arguments");
        if (n) raise(PyExc_TypeError, s.name + "() takes no arguments (" + std::to_string(n) + " given)");
    }
    for (size_t i = 0; i < s.slots(); ++i) slots[i] = nullptr;
    PyObject *defs = f->defaults;
    Py_ssize_t ndefs = defs ? PyTuple_GET_SIZE(defs) : 0;
    // Positional parameters from `first_default` on have a default (the
    // last ones of __defaults__ when it is longer than the parameter list).
    Py_ssize_t first_default = s.argcount - ndefs;
    Py_ssize_t min_positional = first_default > 0 ? first_default : 0;
    if (n > s.argcount && !s.varargs)
        argtuple_invalid(s, min_positional == s.argcount, s.argcount, n, "at most");
    Py_ssize_t npos = n < s.argcount ? n : s.argcount;
    for (Py_ssize_t i = 0; i < npos; ++i) slots[i] = args[i];
    if (s.varargs) {
        Py_ssize_t extra = n > s.argcount ? n - s.argcount : 0;
        va = nb::steal(PyTuple_New(extra));
        if (!va.is_valid()) throw nb::python_error();
        for (Py_ssize_t i = 0; i < extra; ++i) {
            Py_INCREF(args[s.argcount + i]);
            PyTuple_SET_ITEM(va.ptr(), i, args[s.argcount + i]);
        }
        slots[s.argcount] = va.ptr();
    }
    if (s.varkw) {
        vk = nb::steal(PyDict_New());
        if (!vk.is_valid()) throw nb::python_error();
        slots[s.slots() - 1] = vk.ptr();
    }
    if (kwnames) {
        Py_ssize_t nk = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nk; ++k) {
            PyObject *key = PyTuple_GET_ITEM(kwnames, k);
            PyObject *value = args[n + k];
            Py_ssize_t found = -1;
            for (size_t i = (size_t)s.posonly; i < s.named(); ++i)
                if (s.names[i] == key) { found = (Py_ssize_t)i; break; }
            if (found < 0) {
                // Callers from C may pass any object as a keyword name.
                if (!PyUnicode_Check(key))
                    raise(PyExc_TypeError, s.name + "() keywords must be strings");
                for (size_t i = (size_t)s.posonly; i < s.named(); ++i)
                    if (PyUnicode_Compare(s.names[i], key) == 0) { found = (Py_ssize_t)i; break; }
            }
            if (found >= 0) {
                PyObject *&slot = slots[s.slot_of((size_t)found)];
                if (slot)
                    raise(PyExc_TypeError, s.name + "() got multiple values for keyword argument '" +
                                               text(key) + "'");
                slot = value;
            } else if (s.varkw) {
                if (PyDict_SetItem(vk.ptr(), key, value) < 0) throw nb::python_error();
            } else {
                raise(PyExc_TypeError,
                      s.name + "() got an unexpected keyword argument '" + text(key) + "'");
            }
        }
    }
    bool defaults_held = false;
    for (Py_ssize_t i = npos; i < s.argcount; ++i) {
        if (slots[i]) continue;
        if (i >= first_default) {
            if (!defaults_held) { held.add(defs); defaults_held = true; }
            slots[i] = PyTuple_GET_ITEM(defs, i - first_default);
            continue;
        }
        bool exact = min_positional == s.argcount && !s.varargs;
        argtuple_invalid(s, exact, exact ? s.argcount : min_positional, n, "at least");
    }
    for (Py_ssize_t i = s.argcount; i < s.argcount + s.kwonly; ++i) {
        PyObject *&slot = slots[s.slot_of((size_t)i)];
        if (slot) continue;
        PyObject *v = f->kwdefaults ? PyDict_GetItemWithError(f->kwdefaults, s.names[i]) : nullptr;
        if (v) {
            held.add(v);
            slot = v;
            continue;
        }
        if (PyErr_Occurred()) throw nb::python_error();
        raise(PyExc_TypeError, s.name + "() needs keyword-only argument " + text(s.names[i]));
    }
}

void set_error_from_cpp() {
    try {
        throw;
    } catch (nb::builtin_exception &e) {
        PyObject *t = PyExc_RuntimeError;
        switch (e.type()) {
            case nb::exception_type::stop_iteration: t = PyExc_StopIteration; break;
            case nb::exception_type::index_error: t = PyExc_IndexError; break;
            case nb::exception_type::key_error: t = PyExc_KeyError; break;
            case nb::exception_type::value_error: t = PyExc_ValueError; break;
            case nb::exception_type::type_error: t = PyExc_TypeError; break;
            case nb::exception_type::buffer_error: t = PyExc_BufferError; break;
            case nb::exception_type::import_error: t = PyExc_ImportError; break;
            case nb::exception_type::attribute_error: t = PyExc_AttributeError; break;
            default: break;
        }
        PyErr_SetString(t, e.what());
    } catch (nb::cast_error &) {
        PyErr_SetString(PyExc_TypeError, "argument of an unexpected type");
    } catch (std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
    }
}

void set_error_from_current() {
    try {
        throw;
    } catch (nb::python_error &e) {
        e.restore();
    } catch (abi::__forced_unwind &) {
        // A thread being ended (a daemon thread at interpreter exit) must
        // finish unwinding; swallowing it aborts the process.
        throw;
    } catch (...) {
        if (!PyErr_Occurred()) set_error_from_cpp();
    }
}

[[gnu::noinline]] PyObject *call_bound(FunctionObject *f, PyObject *const *args, size_t nargsf,
                                       PyObject *kwnames) {
    const Signature &sig = *f->sig;
    size_t ns = sig.slots();
    PyObject *small[32];
    std::vector<PyObject *> big;
    PyObject **slots = small;
    if (ns > 32) { big.resize(ns); slots = big.data(); }
    nb::object va, vk;
    Held held;
    bind(f, args, nargsf, kwnames, slots, va, vk, held);
    return (*f->impl)(Call{slots, ns, &sig});
}

PyObject *fn_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    auto *f = (FunctionObject *)self;
    NativeCall inside;
    PyObject *result;
    try {
        const Signature &sig = *f->sig;
        size_t ns = sig.slots();
        // All arguments by position, exactly as many as named parameters:
        // the caller's array already is the slot array.
        if (!kwnames && (size_t)PyVectorcall_NARGS(nargsf) == ns && ns == (size_t)sig.argcount)
            result = (*f->impl)(Call{args, ns, &sig});
        else
            result = call_bound(f, args, nargsf, kwnames);
    } catch (...) {
        set_error_from_current();
        result = nullptr;
    }
    return inside.finish(result);
}

PyObject *fn_descr_get(PyObject *self, PyObject *obj, PyObject *) {
    if (obj == nullptr || obj == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, obj);
}

int fn_traverse(PyObject *self, visitproc visit, void *arg) {
    auto *f = (FunctionObject *)self;
    Py_VISIT(f->dict);
    Py_VISIT(f->signature);
    Py_VISIT(f->defaults);
    Py_VISIT(f->kwdefaults);
    Py_VISIT(f->proto);
    Py_VISIT(f->globals);
    Py_VISIT(Py_TYPE(self));
    return 0;
}

int fn_clear(PyObject *self) {
    auto *f = (FunctionObject *)self;
    Py_CLEAR(f->dict);
    Py_CLEAR(f->signature);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->kwdefaults);
    Py_CLEAR(f->proto);
    Py_CLEAR(f->globals);
    return 0;
}

void fn_dealloc(PyObject *self) {
    PyObject_GC_UnTrack(self);
    auto *f = (FunctionObject *)self;
    if (f->weakrefs) PyObject_ClearWeakRefs(self);
    fn_clear(self);
    delete f->impl;
    delete f->sig;
    PyTypeObject *tp = Py_TYPE(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyObject *meta_text(FunctionObject *f, const char *key) {
    PyObject *v = f->dict ? PyDict_GetItemString(f->dict, key) : nullptr;
    return v && PyUnicode_Check(v) ? v : nullptr;
}

PyObject *fn_repr(PyObject *self) {
    auto *f = (FunctionObject *)self;
    if (PyObject *q = meta_text(f, "__qualname__")) return PyUnicode_FromFormat("<function %U at %p>", q, self);
    return PyUnicode_FromFormat("<function %s at %p>", f->sig->name.c_str(), self);
}

PyObject *fn_get_signature(PyObject *self, void *) {
    auto *f = (FunctionObject *)self;
    if (f->signature) return Py_NewRef(f->signature);
    if (!f->proto) {
        PyErr_SetString(PyExc_AttributeError, "__signature__");
        return nullptr;
    }
    try {
        nb::handle proto(f->proto);
        proto.attr("__defaults__") = nb::handle(f->defaults ? f->defaults : Py_None);
        proto.attr("__kwdefaults__") = nb::handle(f->kwdefaults ? f->kwdefaults : Py_None);
        if (f->dict) {
            PyObject *ann = PyDict_GetItemString(f->dict, "__annotations__");
            if (ann && PyDict_Check(ann)) proto.attr("__annotations__") = nb::handle(ann);
        }
        // inspect.signature, kept by hand for the process: kvr::Lazy is built on this header (lifecycle.hpp).
        static PyObject *signature = nullptr;
        if (!signature) {
            nb::object fn = nb::module_::import_("inspect").attr("signature");
            signature = fn.release().ptr();
        }
        return nb::handle(signature)(proto).release().ptr();
    } catch (...) {
        set_error_from_current();
        return nullptr;
    }
}

int fn_set_signature(PyObject *self, PyObject *value, void *) {
    auto *f = (FunctionObject *)self;
    Py_XINCREF(value);
    Py_XSETREF(f->signature, value);
    return 0;
}

PyObject *fn_get_defaults(PyObject *self, void *) {
    auto *f = (FunctionObject *)self;
    return Py_NewRef(f->defaults ? f->defaults : Py_None);
}

// Sets a function's positional or keyword defaults (`slot`) to `value`, None
// clearing them; a value of another kind than `is_kind` accepts is refused.
static int set_defaults(PyObject *&slot, PyObject *value, bool (*is_kind)(PyObject *), const char *refusal) {
    if (value == Py_None) value = nullptr;
    if (value && !is_kind(value)) {
        PyErr_SetString(PyExc_TypeError, refusal);
        return -1;
    }
    Py_XINCREF(value);
    Py_XSETREF(slot, value);
    return 0;
}

int fn_set_defaults(PyObject *self, PyObject *value, void *) {
    return set_defaults(((FunctionObject *)self)->defaults, value, [](PyObject *v) { return PyTuple_Check(v) != 0; },
                        "__defaults__ must be set to a tuple object");
}

PyObject *fn_get_kwdefaults(PyObject *self, void *) {
    auto *f = (FunctionObject *)self;
    return Py_NewRef(f->kwdefaults ? f->kwdefaults : Py_None);
}

int fn_set_kwdefaults(PyObject *self, PyObject *value, void *) {
    return set_defaults(((FunctionObject *)self)->kwdefaults, value, [](PyObject *v) { return PyDict_Check(v) != 0; },
                        "__kwdefaults__ must be set to a dict object");
}

PyObject *fn_get_class(PyObject *, void *) {
    return Py_NewRef((PyObject *)&PyFunction_Type);
}

PyObject *fn_get_code(PyObject *self, void *) {
    auto *f = (FunctionObject *)self;
    if (!f->proto) {
        PyErr_SetString(PyExc_AttributeError, "__code__");
        return nullptr;
    }
    return PyObject_GetAttrString(f->proto, "__code__");
}

namespace {

// Adds to `out` the names an annotation's text reads (`pd.DataFrame |
// None`: pd, DataFrame), those of the texts it quotes among them
// (`Optional['Info']`, `'Info'`: Info), as typing evaluates those too. A
// text that is no expression adds nothing.
void add_names_read_by(PyObject *text, nb::list &out, int depth = 0) {
    if (depth > 3) return;
    const char *utf8 = PyUnicode_AsUTF8(text);
    PyObject *compiled = utf8 ? Py_CompileString(utf8, "<annotation>", Py_eval_input) : nullptr;
    if (!compiled) {
        discard_exception();
        return;
    }
    nb::object code = nb::steal(compiled);
    for (nb::handle name : code.attr("co_names")) out.append(name);
    for (nb::handle constant : code.attr("co_consts"))
        if (PyUnicode_Check(constant.ptr())) add_names_read_by(constant.ptr(), out, depth + 1);
}

// Binds in the module's namespace `globals` the names that the function's
// text annotations read and the namespace lacks, through the module's
// `__getattr__` (a lazy name is bound by its first read there): whatever
// evaluates the annotations in `__globals__` (typing.get_type_hints,
// inspect.get_annotations with eval_str) then finds them as in a module that
// imported them at load. A name the module cannot give (a package not
// installed, a builtin, a typo) is left for that evaluation to report.
void bind_annotation_names(FunctionObject *f) {
    if (!f->dict || !f->globals) return;
    PyObject *hook = PyDict_GetItemWithError(f->globals, KVR_S("__getattr__").ptr());
    if (!hook) {
        if (PyErr_Occurred()) throw nb::python_error();
        return;  // a module without lazy names
    }
    nb::object getattr = nb::borrow(hook);
    PyObject *ann = PyDict_GetItemWithError(f->dict, KVR_S("__annotations__").ptr());
    if (!ann) {
        if (PyErr_Occurred()) throw nb::python_error();
        return;
    }
    if (!PyDict_Check(ann)) return;
    nb::object annotations = nb::borrow(ann);
    PyObject *builtins = PyEval_GetBuiltins();
    for (nb::handle text : nb::borrow<nb::dict>(annotations).values()) {
        if (!PyUnicode_Check(text.ptr())) continue;
        nb::list names;
        add_names_read_by(text.ptr(), names);
        for (nb::handle name : names) {
            if (PyDict_Contains(f->globals, name.ptr()) != 0 || (builtins && PyDict_Contains(builtins, name.ptr()) != 0)) {
                if (PyErr_Occurred()) throw nb::python_error();
                continue;
            }
            if (PyObject *bound = PyObject_CallOneArg(getattr.ptr(), name.ptr())) Py_DECREF(bound);
            else discard_exception();
        }
    }
}

}  // namespace

PyObject *fn_get_globals(PyObject *self, void *) {
    auto *f = (FunctionObject *)self;
    if (f->globals) {
        try {
            bind_annotation_names(f);
        } catch (...) {
            detail::set_error_from_current();
            return nullptr;
        }
        return Py_NewRef(f->globals);
    }
    if (!f->proto) {
        PyErr_SetString(PyExc_AttributeError, "__globals__");
        return nullptr;
    }
    return PyObject_GetAttrString(f->proto, "__globals__");
}

PyObject *fn_reduce(PyObject *self, PyObject *) {
    // Pickled by reference, like any module-level function.
    auto *f = (FunctionObject *)self;
    if (PyObject *q = meta_text(f, "__qualname__")) return Py_NewRef(q);
    return PyUnicode_FromString(f->sig->name.c_str());
}

PyTypeObject *function_type() {
    // Kept by hand: kvr::Lazy's first read makes functions of this type (its fork functions).
    static PyTypeObject *tp = nullptr;
    if (tp) return tp;
    static PyMemberDef members[] = {
        {"__dictoffset__", T_PYSSIZET, offsetof(FunctionObject, dict), READONLY, nullptr},
        {"__vectorcalloffset__", T_PYSSIZET, offsetof(FunctionObject, vectorcall), READONLY, nullptr},
        {"__weaklistoffset__", T_PYSSIZET, offsetof(FunctionObject, weakrefs), READONLY, nullptr},
        {nullptr, 0, 0, 0, nullptr}};
    static PyGetSetDef getset[] = {
        {"__signature__", fn_get_signature, fn_set_signature, nullptr, nullptr},
        {"__defaults__", fn_get_defaults, fn_set_defaults, nullptr, nullptr},
        {"__kwdefaults__", fn_get_kwdefaults, fn_set_kwdefaults, nullptr, nullptr},
        {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
        {"__class__", fn_get_class, nullptr, nullptr, nullptr},
        {"__code__", fn_get_code, nullptr, nullptr, nullptr},
        {"__globals__", fn_get_globals, nullptr, nullptr, nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr}};
    static PyMethodDef methods[] = {
        {"__reduce__", (PyCFunction)fn_reduce, METH_NOARGS, nullptr},
        {nullptr, nullptr, 0, nullptr}};
    static PyType_Slot slots[] = {
        {Py_tp_dealloc, (void *)fn_dealloc},
        {Py_tp_traverse, (void *)fn_traverse},
        {Py_tp_clear, (void *)fn_clear},
        {Py_tp_call, (void *)PyVectorcall_Call},
        {Py_tp_descr_get, (void *)fn_descr_get},
        {Py_tp_repr, (void *)fn_repr},
        {Py_tp_members, members},
        {Py_tp_getset, getset},
        {Py_tp_methods, methods},
        {0, nullptr}};
    // Made by the toolkit only: one made by calling the type would have no
    // signature nor body.
    static PyType_Spec spec = {
        "kvr.function", sizeof(FunctionObject), 0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
            Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
        slots};
    tp = (PyTypeObject *)PyType_FromSpec(&spec);
    if (!tp) throw nb::python_error();
    return tp;
}

[[noreturn]] void arg_type_invalid(const Call &c, size_t i, const char *expected) {
    std::string name = c.sig && i < c.sig->slot_names.size() ? text(c.sig->slot_names[i]) : "?";
    raise(PyExc_TypeError, "Argument '" + name + "' has incorrect type (expected " + expected +
                               ", got " + Py_TYPE(c.slots[i])->tp_name + ")");
}

}  // namespace detail

bool no_arguments_wording(nb::handle fn) {
    FunctionObject *f = detail::native_function(fn, "no_arguments_wording");
    const Signature &s = *f->sig;
    if (s.slots() != 0) return false;
    f->no_arguments_wording = true;
    return true;
}

}  // namespace kvr
