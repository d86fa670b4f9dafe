#include "records.hpp"

namespace shelfatlas {

namespace {

// Field names, interned once.
nb::handle name_of(const char *s) {
    return kvr::take(PyUnicode_InternFromString(s)).release();  // kept for the life of the process
}

struct Names {
    nb::handle key = name_of("key"), name = name_of("name"), prefix = name_of("prefix"),
               is_folder = name_of("is_folder"), level = name_of("level"), size = name_of("size"),
               last_modified = name_of("last_modified"), children = name_of("children"),
               children_loaded = name_of("children_loaded"), dict = name_of("__dict__"),
               fields_set = name_of("__pydantic_fields_set__"), extra = name_of("__pydantic_extra__"),
               priv = name_of("__pydantic_private__");
};

Names &names() {
    static Names *n = new Names();  // never destroyed: outlives the interpreter's objects
    return *n;
}

bool is_immutable_default(nb::handle v) {
    if (v.is_none() || PyBool_Check(v.ptr()) || PyLong_CheckExact(v.ptr()) || PyFloat_CheckExact(v.ptr()) ||
        PyUnicode_CheckExact(v.ptr()))
        return true;
    static kvr::Lazy enum_cls("enum", "Enum");
    // A value whose class cannot be told is not taken as immutable: the
    // records are then made by the class's own constructor.
    int r = PyObject_IsInstance(v.ptr(), enum_cls.get().ptr());
    if (r < 0) kvr::discard_exception();
    return r == 1;
}

// Whether records of `cls` may be put together without its validator, and
// its field defaults (in field order) when they may.
bool plain_model(nb::handle cls, nb::dict &defaults) {
    static kvr::Lazy base_model("pydantic", "BaseModel");
    nb::handle base = base_model.get();
    if (!PyType_Check(cls.ptr())) return false;
    int sub = PyObject_IsSubclass(cls.ptr(), base.ptr());
    if (sub < 0) kvr::discard_exception();  // a class that cannot be told gets the class's own constructor
    if (sub != 1) return false;
    auto *tp = (PyTypeObject *)cls.ptr();
    if (tp->tp_new != PyBaseObject_Type.tp_new) return false;
    if (!cls.attr("__init__").is(base.attr("__init__"))) return false;
    if (!cls.attr("__setattr__").is(base.attr("__setattr__"))) return false;  // children are assigned
    if (truthy(cls.attr("__private_attributes__"))) return false;
    if (!cls.attr("__pydantic_post_init__").is_none()) return false;
    // Only settings that leave the given values as they are (any other, such
    // as changing text case or freezing the record, needs the validator).
    nb::object config = cls.attr("model_config");
    for (nb::handle key : config) {
        bool harmless = false;
        for (const char *k : {"defer_build", "title", "extra", "arbitrary_types_allowed", "protected_namespaces",
                              "json_schema_extra", "from_attributes", "populate_by_name", "use_attribute_docstrings"})
            harmless = harmless || eq(key, nb::str(k));
        if (!harmless) return false;
    }
    nb::object extra = config.attr("get")("extra");
    if (!extra.is_none() && !eq(extra, nb::str("ignore"))) return false;
    nb::object decorators = cls.attr("__pydantic_decorators__");
    for (const char *kind : {"validators", "field_validators", "root_validators", "model_validators",
                             "field_serializers", "model_serializers", "computed_fields"})
        if (has_attr(decorators, kind) && truthy(decorators.attr(kind))) return false;
    nb::object fields = cls.attr("model_fields");
    static kvr::Lazy undefined("pydantic_core", "PydanticUndefined");
    for (nb::handle item : fields.attr("items")()) {
        nb::object field = item[1];
        if (!field.attr("default_factory").is_none()) return false;
        // Constraints and validators attached to the field, or a name the
        // constructor takes in place of the field's own.
        if (truthy(field.attr("metadata")) || !field.attr("alias").is_none() ||
            !field.attr("validation_alias").is_none())
            return false;
        nb::object dflt = field.attr("default");
        if (dflt.is(undefined.get()) || !is_immutable_default(dflt)) return false;
        defaults[nb::object(item[0])] = dflt;
    }
    Names &n = names();
    for (nb::handle f : {n.key, n.name, n.prefix, n.is_folder, n.level, n.size, n.last_modified, n.children,
                         n.children_loaded})
        if (!defaults.contains(f)) return false;
    // The given fields hold values of their declared types as they are: a
    // field of another type (a float size, a path key) converts them.
    static kvr::Lazy optional("typing", "Optional");
    static kvr::Lazy datetime_cls("datetime", "datetime");
    nb::handle str_t = (PyObject *)&PyUnicode_Type, int_t = (PyObject *)&PyLong_Type, bool_t = (PyObject *)&PyBool_Type;
    std::pair<nb::handle, nb::handle> declared[] = {{n.key, str_t},   {n.name, str_t},  {n.prefix, str_t},
                                                    {n.is_folder, bool_t}, {n.level, int_t}, {n.size, int_t},
                                                    {n.last_modified, datetime_cls.get()}};
    for (auto &d : declared) {
        nb::object annotation = fields[d.first].attr("annotation");
        if (!annotation.is(d.second) && !eq(annotation, optional.get()[d.second])) return false;
    }
    return true;
}

// The data descriptor `name` of the type (a slot or the instance
// dictionary), or an invalid object when there is none.
nb::object data_descriptor(nb::handle cls, nb::handle name) {
    PyObject *d = kvr::cpython::type_lookup((PyTypeObject *)cls.ptr(), name.ptr());
    if (!d || !Py_TYPE(d)->tp_descr_set) return nb::object();
    return nb::borrow(d);
}

void descr_set(nb::handle descr, nb::handle obj, nb::handle value) {
    kvr::checked(Py_TYPE(descr.ptr())->tp_descr_set(descr.ptr(), obj.ptr(), value.ptr()));
}

}  // namespace

RecordMaker::RecordMaker(nb::handle cls, bool plain_levels) : cls_(nb::borrow(cls)) {
    fast_ = plain_levels && plain_model(cls, defaults_);
    if (!fast_) return;
    Names &n = names();
    dict_slot_ = data_descriptor(cls, n.dict);
    fields_set_slot_ = data_descriptor(cls, n.fields_set);
    extra_slot_ = data_descriptor(cls, n.extra);
    private_slot_ = data_descriptor(cls, n.priv);
    fast_ = dict_slot_.is_valid() && fields_set_slot_.is_valid() && extra_slot_.is_valid() && private_slot_.is_valid();
}

nb::object RecordMaker::make(std::initializer_list<std::pair<nb::handle, nb::handle>> fields) {
    if (!fast_) {
        nb::dict kw;
        for (auto &f : fields) kw[f.first] = f.second;
        nb::object args = kvr::take(PyTuple_New(0));
        return kvr::take(PyObject_Call(cls_.ptr(), args.ptr(), kw.ptr()));
    }
    auto *tp = (PyTypeObject *)cls_.ptr();
    nb::object obj = kvr::take(tp->tp_alloc(tp, 0));
    nb::object d = kvr::take(PyDict_Copy(defaults_.ptr()));
    nb::object given = kvr::take(PySet_New(nullptr));
    for (auto &f : fields) {
        kvr::checked(PyDict_SetItem(d.ptr(), f.first.ptr(), f.second.ptr()));
        kvr::checked(PySet_Add(given.ptr(), f.first.ptr()));
    }
    descr_set(dict_slot_, obj, d);
    descr_set(fields_set_slot_, obj, given);
    descr_set(extra_slot_, obj, nb::none());
    descr_set(private_slot_, obj, nb::none());
    return obj;
}

nb::object RecordMaker::file(nb::handle key, nb::handle name, nb::handle prefix, nb::handle level, nb::handle size,
                             nb::handle last_modified) {
    Names &n = names();
    return make({{n.key, key},
                 {n.name, name},
                 {n.prefix, prefix},
                 {n.is_folder, Py_False},
                 {n.level, level},
                 {n.size, size},
                 {n.last_modified, last_modified}});
}

nb::object RecordMaker::folder(nb::handle key, nb::handle name, nb::handle prefix, nb::handle level) {
    Names &n = names();
    return make({{n.key, key}, {n.name, name}, {n.prefix, prefix}, {n.is_folder, Py_True}, {n.level, level}});
}

void RecordMaker::set_children(nb::handle record, nb::handle children, nb::handle loaded) {
    Names &n = names();
    if (!fast_) {
        record.attr(n.children) = children;
        record.attr(n.children_loaded) = loaded;
        return;
    }
    // What assigning a field of a plain model does: store it, note it as given.
    nb::object d = record.attr(n.dict);
    nb::object given = record.attr(n.fields_set);
    kvr::checked(PyDict_SetItem(d.ptr(), n.children.ptr(), children.ptr()));
    kvr::checked(PySet_Add(given.ptr(), n.children.ptr()));
    kvr::checked(PyDict_SetItem(d.ptr(), n.children_loaded.ptr(), loaded.ptr()));
    kvr::checked(PySet_Add(given.ptr(), n.children_loaded.ptr()));
}

}  // namespace shelfatlas
