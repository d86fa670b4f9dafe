// Dataframe engine kinds (KVREng), core value type names (KVRCoreType) and
// the value lookup shared with the other text enumerations.
#include "kinds.hpp"
#include "common.hpp"

namespace baseglyphs {

nb::object enum_from_value(nb::handle cls, nb::handle value) {
    nb::handle value_name = KVR_S("value");
    nb::object v = has_attr(value, value_name) ? value.attr(value_name) : nb::borrow(value);
    nb::object wanted = to_str(v).attr("upper")();
    for (nb::handle member : cls) {
        if (eq(to_str(member.attr("value")).attr("upper")(), wanted))
            return cls(member);
    }
    kvr::raise_obj(PyExc_ValueError, kvr::fcat({ftext(value), nb::str(" is not a valid "), to_str(cls)}));
}

nb::object upper_str(nb::handle self) {
    // str.upper on the member itself gives a plain str of its value.
    static kvr::Lazy str_upper("builtins", "str");
    return str_upper.attr("upper")(self);
}

namespace {

const char *python_to_kvr_type(nb::handle python_type) {
    // Compared as interpreter values: any text (even one that has no UTF-8
    // form) that names none of the types is "Any".
    nb::object t = python_type.attr("strip")().attr("lower")();
    static const char *const types[][2] = {
        {"int", "Integer"}, {"str", "Text"}, {"float", "Decimal"}, {"bool", "Boolean"}, {"datetime", "DateTime"}};
    for (auto &p : types)
        if (eq(t, nb::str(p[0]))) return p[1];
    return "Any";
}

nb::object full_class_name(nb::handle o) {
    nb::object klass = o.attr("__class__");
    nb::object module = klass.attr("__module__");
    static kvr::Lazy builtins_module(+[]() -> nb::object {
        return kvr::import_attr("builtins", "str").attr("__class__").attr("__module__");
    });
    if (module.is_none() || eq(module, builtins_module.get())) return klass.attr("__name__");
    return kvr::fcat({module, nb::str("."), klass.attr("__name__")});
}

nb::object get_eng(nb::handle df) {
    nb::object name = full_class_name(df);
    // dask_cudf before dask: its names also start with "dask".
    static const char *const rules[][2] = {{"pandas", "PANDAS"},
                                           {"dask_cudf", "RAPIDS_DASK"},
                                           {"dask", "DASK"},
                                           {"cudf", "RAPIDS"},
                                           {"pyspark", "SPARK"}};
    // Compared as interpreter text, so any class name (even one with no
    // UTF-8 form) reaches the "unknown" report rather than a cast error.
    if (contains(name, nb::str("DataFrame"))) {
        nb::object startswith = name.attr("startswith");
        for (auto &r : rules)
            if (truthy(startswith(nb::str(r[0])))) return kvr::g("KVREng").attr(r[1]);
    }
    kvr::raise_obj(PyExc_AttributeError,
                   kvr::fcat({nb::str("DataFrame type "), name,
                        nb::str(" unknown.\nPlease use Pandas, DASK, RAPIDS (cudf), RAPIDS+DASK "
                                "(dask_cudf) or Spark (Pandas compatible) DataFrames")}));
}

}  // namespace

void add_core_type(kvr::Module &m) {
    kvr::ClassBuilder c(m, "KVRCoreType");
    c.doc(nullptr);
    c.def_static("python_to_kvr_type", "(python_type: str) -> str", python_to_kvr_type);
    c.finish();
}

void add_engines(kvr::Module &m) {
    kvr::EnumBuilder(m, "KVREng", kvr::EnumMixin::Str)
        .members({"AUTO", "PANDAS", "DASK", "RAPIDS", "RAPIDS_DASK", "SPARK"})
        .def_class("from_value", "(cls, value: Union[str, Enum]) -> KVREng", enum_from_value)
        .def_static("full_class_name", "(o)", full_class_name)
        .def_static("get_eng", "(df)", get_eng)
        .def("__str__", "(self)", upper_str)
        .finish();
}

}  // namespace baseglyphs
