// Save and join steps. Run locally, both serve only the connections that need
// no worker: a save writes a local CSV file or hands a copy of the frame to an
// in-memory connection; a join takes its right-hand frame from memory only.
#include "common.hpp"

#include <kvr/files.hpp>

namespace sw {

namespace {

nb::object conn_conf(nb::handle step) {
    return kvr::g("ConnConfFactory").attr("create_or_get")(step.attr("get_conn_conf")());
}

// A pandas frame goes to a new file beside the target, which then replaces
// the target in one rename: a write that fails leaves the old file as it was.
void save_pandas_csv(nb::handle df, nb::handle target) {
    nb::object os = kvr::module_os(), path = kvr::os_path();
    // "~" is the home folder, as the frame's own writer reads a path.
    nb::object full = path.attr("abspath")(path.attr("expanduser")(target));
    // The mode follows the process's umask as a plain file write would.
    kvr::fill_file_whole(os, full, [&](nb::handle tmp) {
        df.attr("to_csv")(tmp, nb::arg("index") = false, nb::arg("encoding") = S("utf-8"));
    });
}

void save(nb::handle df, nb::handle step) {
    nb::object conf = conn_conf(step);
    if (is_instance(conf, kvr::g("HomeshelfConnConf"))) {
        nb::object file_path = conf.attr("file_path");
        kvr::check(truthy(file_path));
        if (is_engine(kvr::g("ShapewrightC").attr("get_eng")(df), "PANDAS")) {
            save_pandas_csv(df, to_str(file_path));
            return;
        }
        nb::object text = to_str(file_path);
        if (kvr::path_exists(text)) kvr::import_attr("os", "remove")(text);
        df.attr("to_csv")(file_path, nb::arg("index") = false, nb::arg("encoding") = S("utf-8"));
        return;
    }
    if (is_instance(conf, kvr::g("InMemoryConnConf"))) {
        conf.attr("df") = df.attr("copy")();
        return;
    }
    kvr::raise_obj(PyExc_SystemError,
                   fcat({S("Saving to "), to_str(conf.attr("conn_type")), S(" can only happen on Worker")}));
}

nb::object join_step(nb::handle df, nb::handle step) {
    nb::object conf = conn_conf(step);
    kvr::check(is_instance(conf, kvr::g("InMemoryConnConf")),
               "Local kelvaracore can only join in memory. Use Node for other connections");
    nb::object df2 = conf.attr("df");
    nb::object left_key = step_param(step, "LEFT_KEY_COLUMN_NAME");
    nb::object right_key = step_param(step, "RIGHT_KEY_COLUMN_NAME");
    nb::object technique = to_str(step_param(step, "JOIN_TECHNIQUE")).attr("lower")();
    nb::object suffix = step_param(step, "JOIN_SUFFIX_FOR_OVERLAP");
    nb::object summary = step_param(step, "JOIN_SUMMARY_COLUMN");
    nb::object eng = kvr::g("ShapewrightC").attr("get_eng")(df);
    nb::dict kwargs;
    bool with_indicator = !is_engine(eng, "SPARK");
    if (with_indicator) kwargs["indicator"] = summary;
    kwargs["suffixes"] = nb::make_tuple(S(""), suffix);
    kwargs["how"] = technique;
    if (!eq(technique, S("cross"))) {
        kwargs["left_on"] = left_key;
        kwargs["right_on"] = right_key;
    } else if (is_engine(eng, "DASK") || is_engine(eng, "RAPIDS_DASK") || is_engine(eng, "SPARK")) {
        kvr::print_to("stdout", S("Cross join is experimental and might not work."));
    }
    nb::object merge = df.attr("merge");
    nb::object result = kvr::take(PyObject_Call(merge.ptr(), nb::make_tuple(df2).ptr(), kwargs.ptr()));
    if (truthy(summary) && with_indicator) {
        nb::dict rename;
        rename["_merge"] = S("_join_summary");
        result = result.attr("rename")(nb::arg("columns") = rename);
    }
    return result;
}

}  // namespace

void add_save_join(kvr::ClassBuilder &c) {
    c.def_static("_step_save", "(df: AllEngineTypes, step: Step) -> None", save, "Write the frame to a local CSV file, or hand a copy of it to an in-memory connection.");
    c.def_static("_step_join", "(df: AllEngineTypes, step: Step) -> AllEngineTypes",
                 join_step,
                 "The frame merged with the frame of the step's in-memory connection.");
}

}  // namespace sw
