// The dataframe type union of all engines, the Spark error and the dtype
// dictionary helpers.
#include "dataframe.hpp"
#include "common.hpp"

namespace motorkit {

namespace {

// Engine frames are forward references only, so nothing of Spark, Dask or
// RAPIDS is imported to build the union; pandas is, so the union is made the
// first time it is read rather than when the module loads.
nb::object engine_types() {
    nb::object members = nb::make_tuple(kvr::g("pd").attr("DataFrame"), "SparkPandasDataFrame", "DaskDataFrame",
                                        "RapidsDataFrame", "RapidsDaskDataFrame");
    return kvr::g("Union").attr("__getitem__")(members);
}

}  // namespace

void add_engine_types(kvr::Module &m) {
    m.lazy("AllEngineTypes", engine_types);
    kvr::exception_class(m, "SparkError", PyExc_RuntimeError);
}

namespace {

bool starts_with_datetime(nb::handle dtype) {
    if (PyUnicode_CheckExact(dtype.ptr())) {
        // Compared as text, so any str works (one with lone surrogates has no
        // UTF-8 form but is still just not a date dtype).
        return kvr::checked(PyUnicode_Tailmatch(dtype.ptr(), KVR_S("datetime").ptr(), 0, PY_SSIZE_T_MAX, -1)) == 1;
    }
    return truthy(dtype.attr("startswith")("datetime"));
}

nb::object df_dtype_dict(nb::handle df) {
    static kvr::Lazy attrgetter("operator", "attrgetter");
    return df.attr("dtypes").attr("apply")(attrgetter("name")).attr("to_dict")();
}

// One entry of a dtype dictionary: a date column joins `dates` (made on the
// first one), any other goes to `rest`.
void sort_entry(nb::handle col, nb::handle dtype, nb::handle rest, nb::object &dates) {
    if (starts_with_datetime(dtype)) {
        if (dates.is_none()) dates = nb::list();
        kvr::checked(PyList_Append(dates.ptr(), col.ptr()));
    } else {
        kvr::checked(PyDict_SetItem(rest.ptr(), col.ptr(), dtype.ptr()));
    }
}

nb::object split_dates(nb::handle dtype_dict) {
    nb::dict rest;
    nb::object dates = nb::none();
    if (PyDict_CheckExact(dtype_dict.ptr())) {
        // Walk a plain dict directly; the entries are held while a non-text
        // dtype's own startswith runs.
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        while (PyDict_Next(dtype_dict.ptr(), &pos, &k, &v)) {
            nb::object col = nb::borrow(k), dtype = nb::borrow(v);
            sort_entry(col, dtype, rest, dates);
        }
    } else {
        for (nb::handle kv : dtype_dict.attr("items")()) sort_entry(kv[0], kv[1], rest, dates);
    }
    return nb::make_tuple(rest, dates);
}

}  // namespace

void add_dataframe_util(kvr::Module &m) {
    kvr::ClassBuilder c(m, "DataFrameUtil");
    c.def_static("get_df_dtype_dict", "(df: pd.DataFrame) -> dict", df_dtype_dict,
                 "Map each column of the frame to the name of its dtype, in column order.");
    c.def_static("split_dates", "(dtype_dict: dict) -> tuple[dict, list | None]", split_dates,
                 "Filter the date columns out of a dtype dictionary.\n\n"
                 "Returns two items: a new dtype dictionary with every type except dates, and the list\n"
                 "of date column names, or None when there are no date columns.\n\n"
                 ":param dtype_dict: dictionary of column name to data type\n"
                 ":return: tuple (new dtype dictionary, date column list)");
    c.finish();
}

}  // namespace motorkit
