#include "worksheet.hpp"
#include "worksheet_json.hpp"

#include <vector>

namespace leafbook {

using namespace kvr::py;

// The first step when it is of kind LOAD (a kind held as the text "LOAD"
// matches too), else None.
static nb::object load_step(nb::handle self) {
    nb::object steps = self.attr("step_list");
    if (nb::len(steps) == 0) return nb::none();
    nb::object first = steps[0];
    if (first.attr("step_type").equal(deps().LOAD)) return first;
    return nb::none();
}

// Run `body` holding the busy lock, taken with a 3-second time-out; the lock
// is released on every path.
template <typename F> static nb::object with_busy_lock(nb::handle self, F &&body) {
    nb::object lock = self.attr("busy_internal_lock");
    kvr::check(!lock.is_none());
    if (!truthy(lock.attr("acquire")(nb::arg("timeout") = 3.0))) {
        PyErr_SetNone(PyExc_TimeoutError);
        throw nb::python_error();
    }
    nb::object result;
    try {
        result = body();
    } catch (...) {
        lock.attr("release")();
        throw;
    }
    lock.attr("release")();
    return result;
}

// bool(a == b) as the interpreter evaluates it, without the shortcut that
// takes an object as equal to itself: a NaN or NaT label equals nothing.
static bool plain_equal(nb::handle a, nb::handle b) {
    nb::object r = nb::steal(PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ));
    if (!r.is_valid()) throw nb::python_error();
    return truthy(r);
}

void update_col_view_stats(nb::handle self) {
    Deps &d = deps();
    nb::object entries = self.attr("col_view_stat_list");
    Py_ssize_t next_index = (Py_ssize_t)nb::len(entries);
    nb::object df = self.attr("df");
    kvr::check(!df.is_none());

    // Each name already present, keyed by itself (the first of equal names
    // wins), so that a column is looked up in constant time instead of
    // scanning every entry. The index only narrows the search: a hit is
    // confirmed with ==, and names or labels that cannot be hashed (rare: a
    // list read from a hand-edited document) are compared one by one.
    nb::dict known;
    std::vector<nb::object> unhashable;
    auto remember = [&](nb::handle name) {
        if (PyDict_SetDefault(known.ptr(), name.ptr(), name.ptr())) return;
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
        PyErr_Clear();
        unhashable.push_back(nb::borrow(name));
    };
    for (nb::handle e : entries) remember(e.attr(KVR_S("col_name")));

    // The plain scan: some entry's name equals the label.
    auto scan = [&](nb::handle label) {
        for (nb::handle e : entries)
            if (plain_equal(e.attr(KVR_S("col_name")), label)) return true;
        return false;
    };

    nb::object cls = nb::borrow(d.ColViewStat);
    for (nb::handle label : df.attr("columns")) {
        bool found = false;
        nb::object hit = nb::borrow(PyDict_GetItemWithError(known.ptr(), label.ptr()));
        if (hit.is_valid()) {
            // Confirm the hit; a label that is not equal to itself may still
            // equal another name, which only the scan can tell.
            found = plain_equal(hit, label) || scan(label);
        } else if (PyErr_Occurred()) {
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
            PyErr_Clear();
            found = scan(label);  // an unhashable label
        } else {
            for (size_t i = 0; !found && i < unhashable.size(); ++i) found = plain_equal(unhashable[i], label);
        }
        if (found) continue;
        entries.attr("append")(cls(nb::arg("col_name") = label, nb::arg("view_index") = next_index,
                                   nb::arg("is_hidden") = false, nb::arg("is_selected") = false));
        ++next_index;
        remember(label);
    }
}

void add_worksheet(kvr::Module &m) {
    kvr::ClassBuilder c(m, "Worksheet");
    c.def("__init__", "(self, leafbook_name: str | None = None, keep_original_df=True, *args, **kwargs)",
          [](nb::handle self, nb::handle name, nb::handle keep_original_df, nb::tuple args, nb::handle) {
              kvr::check(nb::len(args) == 0, "Please only use keyword args");
              Deps &d = deps();
              self.attr("leafbook_uuid") = nb::str(nb::borrow(d.uuid4)());
              self.attr("leafbook_name") = name;
              self.attr("activity_log_list") = nb::list();
              self.attr("df") = nb::borrow(d.DataFrame)();
              self.attr("original_df") = nb::borrow(d.DataFrame)();
              self.attr("keep_original_df") = keep_original_df;
              self.attr("step_list") = nb::list();
              self.attr("col_view_stat_list") = nb::list();
              self.attr("export_data_step") = nb::none();
              self.attr("build_model_step") = nb::none();
              self.attr("busy_internal") = false;
              self.attr("busy_internal_lock") = nb::borrow(d.Lock)();
              self.attr("sampling_settings") = nb::borrow(d.SamplingSettings)();
          });
    c.def_static("create_from_dict", "(leafbook_dict: dict) -> 'Worksheet'", worksheet_from_dict);
    c.def("get_trimmed_leafbook_for_json", "(self) -> 'Worksheet'", trimmed_for_json);

    c.def_property("load_step", load_step, (const char *)nullptr, "Step | None");
    c.def_property("steps_without_load_step", [](nb::handle self) -> nb::object {
        nb::object steps = self.attr("step_list");
        if (self.attr("load_step").is_none()) return steps;
        return steps[nb::slice(nb::int_(1), nb::none(), nb::none())];
    }, (const char *)nullptr, "list[Step]");
    c.def_property("load_step_conn_conf", [](nb::handle self) -> nb::object {
        nb::object step = self.attr("load_step");
        if (step.is_none()) return nb::none();
        nb::object params = step.attr("step_params");
        if (!contains(params, deps().CONN_CONF)) return nb::none();
        nb::object stored = params[deps().CONN_CONF];
        return nb::borrow(deps().ConnConfFactory).attr("create_or_get")(stored);
    }, (const char *)nullptr, "ConnConf | None");
    c.def("secure_load_step", "(self) -> None", [](nb::handle self) {
        nb::object step = self.attr("load_step");
        if (step.is_none() || self.attr("load_step_conn_conf").is_none()) return;
        nb::object secured = self.attr("load_step_conn_conf").attr("copy_secure")();
        step.attr("step_params")[deps().CONN_CONF] = secured;
    });
    c.def("change_load_step", "(self, conn_conf: ConnConf | None = None, eng_conf: EngConf | None = None) -> None",
          [](nb::handle self, nb::handle conn_conf, nb::handle eng_conf) {
              nb::object step = self.attr("load_step");
              if (step.is_none()) return;
              nb::object params = step.attr("step_params");
              if (!conn_conf.is_none()) params[deps().CONN_CONF] = conn_conf;
              if (!eng_conf.is_none()) params[deps().NODE_ENG_CONF] = eng_conf;
          });
    c.def_class("json_converter", "(cls, o)", json_converter);

    c.def_property(
        "busy",
        [](nb::handle self) {
            return with_busy_lock(self, [&]() -> nb::object {
                nb::object v = self.attr("busy_internal");
                return v.is_none() ? nb::object(nb::bool_(false)) : v;
            });
        },
        [](nb::handle self, nb::handle value) {
            with_busy_lock(self, [&]() -> nb::object {
                self.attr("busy_internal") = value;
                return nb::none();
            });
        },
        nullptr, "bool");
    c.def_property("row_count", [](nb::handle self) {
        nb::object df = self.attr("df");
        kvr::check(!df.is_none());
        return nb::object(df.attr("shape")[0]);
    }, (const char *)nullptr, "int");

    c.def("load_df", "(self, df, load_step=None) -> None", [](nb::handle self, nb::handle df, nb::handle step) {
        kvr::check(!df.is_none(), "Dataframe to load = None");
        Deps &d = deps();
        self.attr("df") = df;
        if (truthy(self.attr("keep_original_df"))) self.attr("original_df") = df.attr("copy")();
        if (step.is_none()) return;
        nb::object params = step.attr("step_params");
        if (!contains(params, d.DF_DTYPE_DICT))
            params[d.DF_DTYPE_DICT] = nb::borrow(d.DataFrameUtil).attr("get_df_dtype_dict")(df);
        self.attr("step_list").attr("append")(step);
    });
    c.def("delete", "(self) -> None", [](nb::handle self) {
        self.attr("df") = nb::borrow(deps().DataFrame)();
        self.attr("original_df") = nb::borrow(deps().DataFrame)();
    });
    c.def("update_col_view_stat_list_for_new_columns", "(self) -> None", update_col_view_stats);

    c.def("get_all_custom_code_to_review", "(self) -> str", [](nb::handle self) {
        Deps &d = deps();
        nb::object seen = kvr::take(PySet_New(nullptr));
        std::string out;
        for (nb::handle step : self.attr("step_list")) {
            if (!step.attr("step_type").equal(d.RUN_CODE)) continue;
            nb::object block = step.attr("step_params")[d.CODE_BLOCK];
            nb::object code = nb::borrow(d.b64decode)(block).attr("decode")("utf-8");
            if (contains(seen, code)) continue;
            if (PySet_Add(seen.ptr(), code.ptr()) < 0) throw nb::python_error();
            out += nb::cast<std::string>(code);
            out += "\n\n";
        }
        return out;
    });
    c.def("get_activity_text", "(self) -> str", [](nb::handle self) {
        // Built from interpreter texts, so that any text a log entry can hold
        // (lone surrogates from a decoded file name included) comes out as is.
        nb::object error = nb::borrow(deps().ActivityState).attr("ERROR");
        nb::list parts;
        for (nb::handle entry : self.attr("activity_log_list")) {
            nb::object when = entry.attr("log_time").attr("strftime")("%Y-%m-%d %I:%M:%S");
            nb::object text = entry.attr("activity_text");
            nb::object line = entry.attr("activity_state").equal(error) ? add(S("ERROR: "), to_str(text)) : text;
            if (line.is_none() || !truthy(line)) continue;
            nb::object line_text = nb::steal(PyObject_Format(line.ptr(), nullptr));
            if (!line_text.is_valid()) throw nb::python_error();
            parts.append(when);
            parts.append(S(" : "));
            parts.append(line_text);
            parts.append(S("\n\n"));
        }
        return nb::object(S("").attr("join")(parts));
    });
    c.def("get_all_steps_dict_list", "(self) -> list[dict]", [](nb::handle self) {
        Deps &d = deps();
        // A new list: the worksheet's own step_list stays as it is.
        nb::list steps = kvr::new_list(self.attr("step_list"));
        // The export and model-build steps are listed as shallow copies, so
        // their dictionaries are new ones.
        for (const char *name : {"export_data_step", "build_model_step"}) {
            nb::object step = self.attr(name);
            if (truthy(step)) steps.append(nb::borrow(d.copy)(step));
        }
        nb::list out;
        for (nb::handle step : steps) {
            nb::object attrs = step.attr("__dict__");  // AttributeError for a step without one
            out.append(attrs);
        }
        return out;
    });
    deps().Worksheet = c.finish().release();
}

}  // namespace leafbook
