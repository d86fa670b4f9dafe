#include "worksheet_json.hpp"

#include <vector>

namespace leafbook {
namespace {

nb::object new_frame() { return kvr::g(KVR_S("pd")).attr("DataFrame")(); }

void worksheet_init(nb::handle self, nb::handle name, nb::handle keep_original_df, nb::tuple args, nb::handle) {
    kvr::check(nb::len(args) == 0, "Please only use keyword args");
    self.attr("leafbook_uuid") = nb::str(kvr::g(KVR_S("uuid4"))());
    self.attr("leafbook_name") = name;
    self.attr("activity_log_list") = nb::list();
    self.attr("df") = new_frame();
    self.attr("original_df") = new_frame();
    self.attr("keep_original_df") = keep_original_df;
    self.attr("step_list") = nb::list();
    self.attr("col_view_stat_list") = nb::list();
    self.attr("export_data_step") = nb::none();
    self.attr("build_model_step") = nb::none();
    self.attr("busy_internal") = false;
    self.attr("busy_internal_lock") = kvr::reset_after_fork(kvr::g(KVR_S("Lock"))());
    self.attr("sampling_settings") = kvr::g(KVR_S("SamplingSettings"))();
}

// The first step when it is of kind LOAD (a kind held as the text "LOAD"
// matches too), else None.
nb::object load_step(nb::handle self) {
    nb::object steps = self.attr("step_list");
    if (nb::len(steps) == 0) return nb::none();
    nb::object first = steps[0];
    if (first.attr("step_type").equal(kvr::g(KVR_S("StepType")).attr("LOAD"))) return first;
    return nb::none();
}

nb::object steps_without_load_step(nb::handle self) {
    nb::object steps = self.attr("step_list");
    if (self.attr("load_step").is_none()) return steps;
    return steps[nb::slice(nb::int_(1), nb::none(), nb::none())];
}

nb::object load_step_conn_conf(nb::handle self) {
    nb::object step = self.attr("load_step");
    if (step.is_none()) return nb::none();
    nb::object params = step.attr("step_params");
    nb::object key = kvr::g(KVR_S("StepParam")).attr("CONN_CONF");
    if (!contains(params, key)) return nb::none();
    nb::object stored = params[key];
    return kvr::g(KVR_S("ConnConfFactory")).attr("create_or_get")(stored);
}

void secure_load_step(nb::handle self) {
    nb::object step = self.attr("load_step");
    if (step.is_none() || self.attr("load_step_conn_conf").is_none()) return;
    nb::object secured = self.attr("load_step_conn_conf").attr("copy_secure")();
    step.attr("step_params")[kvr::g(KVR_S("StepParam")).attr("CONN_CONF")] = secured;
}

void change_load_step(nb::handle self, nb::handle conn_conf, nb::handle eng_conf) {
    nb::object step = self.attr("load_step");
    if (step.is_none()) return;
    nb::object params = step.attr("step_params");
    if (!conn_conf.is_none()) params[kvr::g(KVR_S("StepParam")).attr("CONN_CONF")] = conn_conf;
    if (!eng_conf.is_none()) params[kvr::g(KVR_S("StepParam")).attr("NODE_ENG_CONF")] = eng_conf;
}

// The busy lock, which must be set; taken with a 3-second time-out.
nb::object busy_lock(nb::handle self) {
    nb::object lock = self.attr("busy_internal_lock");
    kvr::check(!lock.is_none());
    return lock;
}

nb::object busy(nb::handle self) {
    kvr::TimedLock guard(busy_lock(self));
    nb::object v = self.attr("busy_internal");
    return v.is_none() ? nb::object(nb::bool_(false)) : v;
}

void set_busy(nb::handle self, nb::handle value) {
    kvr::TimedLock guard(busy_lock(self));
    self.attr("busy_internal") = value;
}

nb::object row_count(nb::handle self) {
    nb::object df = self.attr("df");
    kvr::check(!df.is_none());
    return kvr::own(df.attr("shape")[0]);
}

void load_df(nb::handle self, nb::handle df, nb::handle step) {
    kvr::check(!df.is_none(), "Dataframe to load = None");
    self.attr("df") = df;
    if (truthy(self.attr("keep_original_df"))) self.attr("original_df") = df.attr("copy")();
    if (step.is_none()) return;
    nb::object params = step.attr("step_params");
    nb::object key = kvr::g(KVR_S("StepParam")).attr("DF_DTYPE_DICT");
    if (!contains(params, key)) params[key] = kvr::g(KVR_S("DataFrameUtil")).attr("get_df_dtype_dict")(df);
    self.attr("step_list").attr("append")(step);
}

void delete_frames(nb::handle self) {
    self.attr("df") = new_frame();
    self.attr("original_df") = new_frame();
}

// The code of the RUN_CODE steps, each distinct text once, in step order.
std::string all_custom_code(nb::handle self) {
    nb::object run_code = kvr::g(KVR_S("StepType")).attr("RUN_CODE");
    nb::object code_block = kvr::g(KVR_S("StepParam")).attr("CODE_BLOCK");
    nb::object seen = kvr::take(PySet_New(nullptr));
    std::string out;
    for (nb::handle step : self.attr("step_list")) {
        if (!step.attr("step_type").equal(run_code)) continue;
        nb::object block = step.attr("step_params")[code_block];
        nb::object code = kvr::text_from_b64(block);
        if (contains(seen, code)) continue;
        kvr::checked(PySet_Add(seen.ptr(), code.ptr()));
        out += nb::cast<std::string>(code);
        out += "\n\n";
    }
    return out;
}

nb::object activity_text(nb::handle self) {
    // Built from interpreter texts, so that any text a log entry can hold
    // (lone surrogates from a decoded file name included) comes out as is.
    nb::object error = kvr::g(KVR_S("ActivityState")).attr("ERROR");
    nb::list parts;
    for (nb::handle entry : self.attr("activity_log_list")) {
        nb::object when = entry.attr("log_time").attr("strftime")("%Y-%m-%d %I:%M:%S");
        nb::object text = entry.attr("activity_text");
        nb::object line = entry.attr("activity_state").equal(error) ? add(S("ERROR: "), to_str(text)) : text;
        if (!truthy(line)) continue;
        nb::object line_text = kvr::take(PyObject_Format(line.ptr(), nullptr));
        parts.append(when);
        parts.append(S(" : "));
        parts.append(line_text);
        parts.append(S("\n\n"));
    }
    return S("").attr("join")(parts);
}

nb::object all_steps_dict_list(nb::handle self) {
    // A new list: the worksheet's own step_list stays as it is.
    nb::list steps = kvr::new_list(self.attr("step_list"));
    // The export and model-build steps are listed as shallow copies, so
    // their dictionaries are new ones.
    nb::object copy = kvr::g(KVR_S("copy")).attr("copy");
    for (const char *name : {"export_data_step", "build_model_step"}) {
        nb::object step = self.attr(name);
        if (truthy(step)) steps.append(copy(step));
    }
    nb::list out;
    for (nb::handle step : steps) {
        nb::object attrs = step.attr("__dict__");  // AttributeError for a step without one
        out.append(attrs);
    }
    return out;
}

// bool(a == b) as the interpreter evaluates it, without the shortcut that
// takes an object as equal to itself: a NaN or NaT label equals nothing.
bool plain_equal(nb::handle a, nb::handle b) {
    return truthy(kvr::take(PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ)));
}

}  // namespace

void update_col_view_stats(nb::handle self) {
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
        if (!kvr::setdefault_hashable(known, name, name)) unhashable.push_back(nb::borrow(name));
    };
    for (nb::handle e : entries) remember(e.attr(KVR_S("col_name")));

    // The plain scan: some entry's name equals the label.
    auto scan = [&](nb::handle label) {
        for (nb::handle e : entries)
            if (plain_equal(e.attr(KVR_S("col_name")), label)) return true;
        return false;
    };

    nb::object cls = kvr::g(KVR_S("ColViewStat"));
    for (nb::handle label : df.attr("columns")) {
        bool found = false;
        bool hashable;
        nb::object hit = kvr::find_hashable(known, label, hashable);
        if (hit.is_valid()) {
            // Confirm the hit; a label that is not equal to itself may still
            // equal another name, which only the scan can tell.
            found = plain_equal(hit, label) || scan(label);
        } else if (!hashable) {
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
          worksheet_init);
    c.def_static("create_from_dict", "(leafbook_dict: dict) -> 'Worksheet'", worksheet_from_dict);
    c.def("get_trimmed_leafbook_for_json", "(self) -> 'Worksheet'", trimmed_for_json);
    c.def_property("load_step", load_step, NO_DOC, "Step | None");
    c.def_property("steps_without_load_step", steps_without_load_step, NO_DOC, "list[Step]");
    c.def_property("load_step_conn_conf", load_step_conn_conf, NO_DOC, "ConnConf | None");
    c.def("secure_load_step", "(self) -> None", secure_load_step);
    c.def("change_load_step", "(self, conn_conf: ConnConf | None = None, eng_conf: EngConf | None = None) -> None",
          change_load_step);
    c.def_class("json_converter", "(cls, o)", json_converter);
    c.def_property("busy", busy, set_busy, NO_DOC, "bool");
    c.def_property("row_count", row_count, NO_DOC, "int");
    c.def("load_df", "(self, df, load_step=None) -> None", load_df);
    c.def("delete", "(self) -> None", delete_frames);
    c.def("update_col_view_stat_list_for_new_columns", "(self) -> None", update_col_view_stats);
    c.def("get_all_custom_code_to_review", "(self) -> str", all_custom_code);
    c.def("get_activity_text", "(self) -> str", activity_text);
    c.def("get_all_steps_dict_list", "(self) -> list[dict]", all_steps_dict_list);
    c.finish();
}

}  // namespace leafbook
