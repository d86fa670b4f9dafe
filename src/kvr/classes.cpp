// The interpreter-level classes' out-of-line code (see classes.hpp).
#include "kvr/classes.hpp"

#include <string>
#include <vector>

namespace kvr {

Module::Module(nb::module_ m, detail::ModuleState &s) : m_(m), state_(&s) {
    // A source may wrap its loaded module again, to add a class it makes
    // on first use: what loading set up (the lazy names above all) stays.
    if (s.module == m.ptr()) return;
    Py_INCREF(m.ptr());
    PyObject *old = s.module;
    s.module = m.ptr();
    s.dict = PyModule_GetDict(m.ptr());
    s.lazy.clear();
    Py_XDECREF(old);
}

ClassBuilder::ClassBuilder(Module &mod, const std::string &name, nb::object bases, nb::object meta,
                           const std::string &qualname)
    : mod_(mod), name_(name), qualname_(qualname.empty() ? name : qualname), bases_(bases) {
    if (!PyTuple_Check(bases_.ptr())) bases_ = nb::make_tuple(bases_);
    if (!meta.is_valid() || meta.is_none()) {
        meta = nb::borrow(nb::handle((PyObject *)&PyType_Type));
        for (nb::handle b : bases_)
            if (PyType_IsSubtype(Py_TYPE(b.ptr()), (PyTypeObject *)meta.ptr()))
                meta = nb::borrow(nb::handle((PyObject *)Py_TYPE(b.ptr())));
    }
    meta_ = meta;
    module_name_ = mod_.name();  // every member's __module__
    ns_ = meta_.attr("__prepare__")(name_, bases_);
    ns_["__module__"] = module_name_;
    ns_["__qualname__"] = qualname_;
}

namespace {

// The placeholder of attr_from_global: the module's name it stands for and
// the attribute's own name.
struct GlobalAttrObject {
    PyObject_HEAD
    PyObject *global;
    PyObject *name;
    detail::ModuleState *module;  // the module whose name it is
};

PyObject *global_attr_get(PyObject *self, PyObject *obj, PyObject *owner) {
    auto *d = (GlobalAttrObject *)self;
    try {
        nb::object value = detail::global_of(*d->module, nb::handle(d->global));
        // The owner a caller of __get__ gives may be any object: only a
        // class has an MRO to walk (else the instance's class, if any).
        if (!owner || !PyType_Check(owner)) owner = obj ? (PyObject *)Py_TYPE(obj) : nullptr;
        // Stored in the class whose namespace holds the placeholder, so a
        // subclass read first does not shadow its base's attribute.
        PyObject *mro = owner ? ((PyTypeObject *)owner)->tp_mro : nullptr;
        for (Py_ssize_t i = 0; mro && i < PyTuple_GET_SIZE(mro); ++i) {
            PyObject *t = PyTuple_GET_ITEM(mro, i);
            nb::object ns = cpython::type_dict((PyTypeObject *)t);
            PyObject *found = PyDict_GetItemWithError(ns.ptr(), d->name);
            if (!found && PyErr_Occurred()) throw nb::python_error();
            if (found == self) {
                if (PyObject_SetAttr(t, d->name, value.ptr()) < 0) throw nb::python_error();
                break;
            }
        }
        // Given as the class's attribute is given on every later read: a
        // function read through an instance is its bound method, a
        // classmethod bound to the class.
        descrgetfunc get = Py_TYPE(value.ptr())->tp_descr_get;
        if (!get || (!obj && !owner)) return value.release().ptr();
        return get(value.ptr(), obj, owner);
    } catch (...) {
        detail::set_error_from_current();
        return nullptr;
    }
}

PyObject *global_attr_repr(PyObject *self) {
    auto *d = (GlobalAttrObject *)self;
    return PyUnicode_FromFormat("<class attribute %R: the module's %R, read on first use>", d->name, d->global);
}

void global_attr_dealloc(PyObject *self) {
    auto *d = (GlobalAttrObject *)self;
    PyTypeObject *tp = Py_TYPE(self);
    Py_CLEAR(d->global);
    Py_CLEAR(d->name);
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyTypeObject *global_attr_type() {
    static Lazy tp(+[]() {
        static PyType_Slot slots[] = {
            {Py_tp_descr_get, (void *)global_attr_get},
            {Py_tp_repr, (void *)global_attr_repr},
            {Py_tp_dealloc, (void *)global_attr_dealloc},
            {0, nullptr}};
        // Made by attr_from_global only: one made from Python would hold no
        // name to look up.
        static PyType_Spec spec = {"kvr.class_attribute_from_global", sizeof(GlobalAttrObject), 0,
                                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE |
                                       Py_TPFLAGS_DISALLOW_INSTANTIATION,
                                   slots};
        return take(PyType_FromSpec(&spec));
    });
    return (PyTypeObject *)tp.get().ptr();
}

}  // namespace

ClassBuilder &ClassBuilder::attr_from_global(const std::string &name, const char *global) {
    PyTypeObject *tp = global_attr_type();
    // The placeholder holds two texts and nothing that could hold it back.
    auto *d = PyObject_New(GlobalAttrObject, tp);
    if (!d) throw nb::python_error();
    d->global = nullptr;
    d->name = nullptr;
    d->module = &mod_.state();
    nb::object placeholder = nb::steal((PyObject *)d);
    std::string attr_name = mangle(name_, name);
    d->global = detail::intern(global ? global : name);
    d->name = detail::intern(attr_name);
    ns_[attr_name.c_str()] = placeholder;
    return *this;
}

nb::object ClassBuilder::finish(bool add_to_module) {
    nb::object cls = meta_(name_, bases_, ns_);
    // Classes of the plain `type` metaclass are called through their
    // vectorcall slot (subclasses made in Python do not inherit it).
    if (Py_TYPE(cls.ptr()) == &PyType_Type)
        ((PyTypeObject *)cls.ptr())->tp_vectorcall = detail::class_vectorcall;
    if (add_to_module) mod_.add(name_.c_str(), cls);
    return cls;
}

nb::object EnumBuilder::finish(bool add_to_module) {
    if (mixin_ != EnumMixin::None && !PySequence_Contains(cb_.ns().ptr(), nb::str("__format__").ptr()) && !PySequence_Contains(cb_.ns().ptr(), nb::str("__str__").ptr())) {
        // Format with the mixed-in type's formatting of the value.
        cb_.def("__format__", "(self, format_spec)", [](nb::handle self, nb::handle spec) {
            nb::object member_type = self.type().attr("_member_type_");
            return member_type.attr("__format__")(self.attr("_value_"), spec);
        });
    }
    return cb_.finish(add_to_module);
}

nb::object EnumBuilder::bases_for(EnumMixin m) {
    nb::object Enum = nb::module_::import_("enum").attr("Enum");
    nb::object b = nb::module_::import_("builtins");
    switch (m) {
        case EnumMixin::Str: return nb::make_tuple(b.attr("str"), Enum);
        case EnumMixin::Int: return nb::make_tuple(b.attr("int"), Enum);
        default: return nb::make_tuple(Enum);
    }
}

std::string mangle(const std::string &cls, const std::string &name) {
    if (name.size() < 3 || name.rfind("__", 0) != 0 || name.substr(name.size() - 2) == "__")
        return name;
    size_t i = 0;
    while (i < cls.size() && cls[i] == '_') ++i;
    if (i == cls.size()) return name;
    return "_" + cls.substr(i) + name;
}

ClassBuilder &refuse_construction(ClassBuilder &c,
                                 FacadeWording wording) {
    return c.def("__init__", "(self)", [wording](nb::handle self) {
        std::string cname = nb::cast<std::string>(self.type().attr("__name__"));
        if (wording == FacadeWording::UseMethods)
            raise(PyExc_SystemError, cname + " cannot be instantiated. Use its methods directly.");
        raise(PyExc_SystemError, cname +
                                     " class cannot be instantiated. Please call methods directly, e.g. " +
                                     cname + ".some_method()");
    });
}

ClassBuilder facade(Module &mod, const std::string &name, const char *doc,
                    FacadeWording wording) {
    ClassBuilder c(mod, name);
    c.doc(doc);
    refuse_construction(c, wording);
    return c;
}

nb::object exception_class(Module &mod, const char *name, nb::handle base,
                           const char *doc) {
    ClassBuilder c(mod, name, nb::make_tuple(base));
    if (doc) c.doc(doc);
    return c.finish();
}

namespace detail {

PyObject *class_vectorcall(PyObject *callable, PyObject *const *args, size_t nargsf,
                           PyObject *kwnames) {
    auto *tp = (PyTypeObject *)callable;
    Py_ssize_t n = PyVectorcall_NARGS(nargsf);
    PyObject *init = nullptr;
    if (tp->tp_new == PyBaseObject_Type.tp_new && !(tp->tp_flags & Py_TPFLAGS_IS_ABSTRACT)) {
        init = cpython::type_lookup(tp, KVR_S("__init__").ptr());
        if (init && Py_TYPE(init) != function_type()) init = nullptr;
    }
    if (!init) return cpython::tp_call(callable, args, n, kwnames);
    Py_INCREF(init);  // the call may replace the class's __init__
    PyObject *self = tp->tp_alloc(tp, 0);
    if (!self) {
        Py_DECREF(init);
        return nullptr;
    }
    Py_ssize_t nk = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    PyObject *res;
    if (nargsf & PY_VECTORCALL_ARGUMENTS_OFFSET) {
        // The caller lets us borrow the slot before the arguments.
        PyObject **a = const_cast<PyObject **>(args) - 1;
        PyObject *saved = a[0];
        a[0] = self;
        res = fn_vectorcall(init, a, (size_t)(n + 1), kwnames);
        a[0] = saved;
    } else {
        PyObject *small[16];
        std::vector<PyObject *> big;
        PyObject **a = small;
        if (n + nk + 1 > 16) { big.resize((size_t)(n + nk + 1)); a = big.data(); }
        a[0] = self;
        for (Py_ssize_t i = 0; i < n + nk; ++i) a[i + 1] = args[i];
        res = fn_vectorcall(init, a, (size_t)(n + 1), kwnames);
    }
    Py_DECREF(init);
    if (!res) {
        Py_DECREF(self);
        return nullptr;
    }
    if (res != Py_None) {
        PyErr_Format(PyExc_TypeError, "__init__() should return None, not '%.200s'", Py_TYPE(res)->tp_name);
        Py_DECREF(res);
        Py_DECREF(self);
        return nullptr;
    }
    Py_DECREF(res);
    return self;
}

}  // namespace detail

}  // namespace kvr
