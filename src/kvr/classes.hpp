// Interpreter-level classes whose members are C++.
//
// Classes are made the way a class statement makes them: the metaclass's
// `__prepare__` gives the namespace, members are added in order, and the
// metaclass is called. Instances are plain objects with a `__dict__`, so
// `vars()`, pickling, `isinstance` and subclassing behave as in Python.
// Method bodies reach other members through the instance (`self.attr(...)`),
// so a subclass that overrides a method changes what the base does.
#pragma once

#include "function.hpp"
#include "cpython.hpp"

namespace kvr {

// The module being initialised: its name and namespace (where defaults of
// signatures are evaluated) and its import table (context.hpp).
// Made once, in KVR_MODULE; it makes the module the one kvr::g() reads.
class Module {
public:
    // The module being built in this shared object, with its state.
#if !defined(KVR_TOOLKIT_LIBRARY)  // module code only (function.hpp)
    explicit Module(nb::module_ m) : Module(m, detail::module_state()) {}
#endif
    Module(nb::module_ m, detail::ModuleState &state);
    // Bind the names of an import table, in order (context.hpp).
    Module &imports(std::initializer_list<const char *> rows);
    // A module attribute made by `make` the first time it is read, as a lazy
    // import row's names are (context.hpp).
    Module &lazy(const char *name, nb::object (*make)());
    nb::module_ &py() { return m_; }
    nb::handle globals() const { return PyModule_GetDict(m_.ptr()); }
    std::string name() const { return nb::cast<std::string>(m_.attr("__name__")); }
    // The module's state (its namespace, its lazy names), which the toolkit's
    // code reads for this module.
    detail::ModuleState &state() const { return *state_; }

    // Add a module attribute.
    Module &add(const char *name, nb::handle value) {
        m_.attr(name) = value;
        return *this;
    }
    // A module-level function.
    template <typename F>
    nb::object def(const char *name, const std::string &params, F &&body, const char *doc = nullptr) {
        FnOpts o;
        o.doc = doc;
        nb::object f = function(name, params, std::forward<F>(body), globals(), o);
        m_.attr(name) = f;
        return f;
    }

private:
    nb::module_ m_;
    detail::ModuleState *state_;
};

// Python's private-name mangling: mangle("Cls", "__x") == "_Cls__x".
std::string mangle(const std::string &cls, const std::string &name);

namespace detail {

// Calling a class made here whose constructor is a native `__init__`: what
// `type.__call__` does (object.__new__, then __init__ with the same
// arguments, which must return None), without packing the arguments into a
// tuple and a dict and unpacking them again. Taken only while the class
// still uses object's `__new__`, is not abstract and its `__init__` (looked
// up through the MRO at each call, as the interpreter does) is a native
// function; anything else goes through the interpreter's own call. The
// constructor stores attributes with the interpreter's attribute store, so
// `__setattr__` overrides, properties and other descriptors work as always.
PyObject *class_vectorcall(PyObject *callable, PyObject *const *args, size_t nargsf,
                           PyObject *kwnames);

}  // namespace detail

// The body of an abstract member (def_abstract), or of a member that does
// nothing: it takes any arguments and gives None.
inline nb::object nothing(const Call &) { return nb::none(); }

class ClassBuilder {
public:
    ClassBuilder(Module &mod, const std::string &name, nb::object bases = nb::tuple(),
                 nb::object meta = nb::object(), const std::string &qualname = "");

    const std::string &name() const { return name_; }
    const std::string &qualname() const { return qualname_; }
    nb::object &ns() { return ns_; }

    ClassBuilder &doc(const char *text) {
        ns_["__doc__"] = text ? nb::object(nb::str(text)) : nb::none();
        return *this;
    }
    // A class attribute. Names written "__x" are mangled as a class statement would.
    ClassBuilder &attr(const std::string &name, nb::handle value) {
        ns_[mangle(name_, name).c_str()] = value;
        return *this;
    }
    template <typename T> ClassBuilder &attr(const std::string &name, T &&value) {
        return attr(name, nb::handle(nb::cast(std::forward<T>(value))));
    }
    // A class attribute that holds the module's name `global` (`name` when
    // not given), a lazy row's name among them: read through the module on
    // the first read of the attribute, through the class or an instance, and
    // then stored in the class, so loading the module imports nothing for it.
    // Until that read the class namespace holds a placeholder; assigning the
    // attribute replaces it, as for any class attribute.
    ClassBuilder &attr_from_global(const std::string &name, const char *global = nullptr);

    // An instance method (its first parameter is the instance).
    template <typename F>
    ClassBuilder &def(const std::string &name, const std::string &params, F &&body,
                      const char *doc = nullptr) {
        attr(name, make(name, params, std::forward<F>(body), doc, false));
        return *this;
    }
    // An abstract method: listed in `__abstractmethods__` under ABCMeta.
    template <typename F>
    ClassBuilder &def_abstract(const std::string &name, const std::string &params, F &&body,
                               const char *doc = nullptr) {
        attr(name, make(name, params, std::forward<F>(body), doc, true));
        return *this;
    }
    template <typename F>
    ClassBuilder &def_static(const std::string &name, const std::string &params, F &&body,
                             const char *doc = nullptr, bool abstract = false) {
        nb::object f = make(name, params, std::forward<F>(body), doc, abstract);
        nb::object m = nb::steal(PyStaticMethod_New(f.ptr()));
        if (!m.is_valid()) throw nb::python_error();
        attr(name, m);
        return *this;
    }
    template <typename F>
    ClassBuilder &def_class(const std::string &name, const std::string &params, F &&body,
                            const char *doc = nullptr, bool abstract = false) {
        nb::object f = make(name, params, std::forward<F>(body), doc, abstract);
        nb::object m = nb::steal(PyClassMethod_New(f.ptr()));
        if (!m.is_valid()) throw nb::python_error();
        attr(name, m);
        return *this;
    }
    // A property; pass a setter body to make it writable. Getter: (self);
    // setter: (self, value).
    template <typename G>
    ClassBuilder &def_property(const std::string &name, G &&getter, const char *doc = nullptr,
                               const char *annotation = nullptr, bool abstract = false) {
        std::string ret = annotation ? std::string(" -> ") + annotation : "";
        nb::object g = make(name, "(self)" + ret, std::forward<G>(getter), doc, abstract);
        attr(name, property_type()(g, nb::none(), nb::none(), doc ? nb::object(nb::str(doc)) : nb::none()));
        return *this;
    }
    template <typename G, typename S>
    ClassBuilder &def_property(const std::string &name, G &&getter, S &&setter,
                               const char *doc = nullptr, const char *annotation = nullptr) {
        std::string ret = annotation ? std::string(" -> ") + annotation : "";
        nb::object g = make(name, "(self)" + ret, std::forward<G>(getter), doc, false);
        nb::object s = make(name, "(self, value)", std::forward<S>(setter), nullptr, false);
        attr(name, property_type()(g, s, nb::none(), doc ? nb::object(nb::str(doc)) : nb::none()));
        return *this;
    }

    // Create the class and, unless told otherwise, make it a module attribute.
    nb::object finish(bool add_to_module = true);

    static nb::object builtin(const char *name) {
        return nb::module_::import_("builtins").attr(name);
    }

private:
    static nb::handle property_type() { return nb::handle((PyObject *)&PyProperty_Type); }

    template <typename F>
    nb::object make(const std::string &name, const std::string &params, F &&body, const char *doc,
                    bool abstract) {
        FnOpts o;
        o.doc = doc;
        std::string q = qualname_ + "." + name;
        o.qualname = q.c_str();
        o.abstract = abstract;
        o.module = module_name_.c_str();
        return function(name, params, std::forward<F>(body), mod_.globals(), o);
    }

    Module &mod_;
    std::string name_, qualname_, module_name_;
    nb::object bases_, meta_, ns_;
};

// A class built on `abc.ABC`'s metaclass, so abstract methods block
// instantiation with the interpreter's own message.
inline ClassBuilder abstract_class(Module &mod, const std::string &name,
                                   nb::object bases = nb::tuple()) {
    return ClassBuilder(mod, name, bases, nb::module_::import_("abc").attr("ABCMeta"));
}

// How a facade words its refusal: "<name> class cannot be instantiated.
// Please call methods directly, e.g. <name>.some_method()" or "<name> cannot
// be instantiated. Use its methods directly."
enum class FacadeWording { CallDirectly, UseMethods };

// The `__init__` of a facade: constructing the class (or a subclass) raises
// SystemError naming the class being constructed. `facade()` adds it first;
// a facade whose class body declares other members before `__init__` builds
// on a plain ClassBuilder and adds it in its place.
ClassBuilder &refuse_construction(ClassBuilder &c,
                                 FacadeWording wording = FacadeWording::CallDirectly);

// A lower-case facade of static members: constructing it (or a subclass)
// raises SystemError naming the class being constructed.
ClassBuilder facade(Module &mod, const std::string &name, const char *doc = nullptr,
                    FacadeWording wording = FacadeWording::CallDirectly);

// ---------------------------------------------------------------------------
// Enumerations

enum class EnumMixin { None, Str, Int };

// A real `enum.Enum` class with optional `str`/`int` mix-in and methods.
// A `str`-mixin member formats to its value (`f"{m}"`), on every supported
// interpreter, as enumerations with a mix-in always have here.
class EnumBuilder {
public:
    EnumBuilder(Module &mod, const std::string &name, EnumMixin mixin = EnumMixin::None,
                const std::string &qualname = "")
        : cb_(mod, name, bases_for(mixin), nb::module_::import_("enum").attr("EnumMeta"), qualname),
          mixin_(mixin) {}

    EnumBuilder &doc(const char *text) { cb_.doc(text); return *this; }
    EnumBuilder &member(const std::string &name, nb::handle value) {
        cb_.ns()[name.c_str()] = value;
        return *this;
    }
    EnumBuilder &member(const std::string &name, const char *value) {
        return member(name, nb::str(value));
    }
    EnumBuilder &member(const std::string &name, long value) {
        return member(name, nb::int_(value));
    }
    // Members whose values equal their names.
    EnumBuilder &members(std::initializer_list<const char *> names) {
        for (const char *n : names) member(n, n);
        return *this;
    }
    ClassBuilder &cls() { return cb_; }
    template <typename... A> EnumBuilder &def(A &&...a) { cb_.def(std::forward<A>(a)...); return *this; }
    template <typename... A> EnumBuilder &def_static(A &&...a) { cb_.def_static(std::forward<A>(a)...); return *this; }
    template <typename... A> EnumBuilder &def_class(A &&...a) { cb_.def_class(std::forward<A>(a)...); return *this; }
    template <typename... A> EnumBuilder &def_property(A &&...a) { cb_.def_property(std::forward<A>(a)...); return *this; }

    nb::object finish(bool add_to_module = true);

private:
    static nb::object bases_for(EnumMixin m);
    ClassBuilder cb_;
    EnumMixin mixin_;
};

// A new exception class `module.name` derived from `base`.
nb::object exception_class(Module &mod, const char *name, nb::handle base = PyExc_Exception,
                           const char *doc = nullptr);

}  // namespace kvr
