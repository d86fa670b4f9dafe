#include "worksheet_json.hpp"

namespace leafbook {

static bool holds_value(nb::handle params, nb::handle key) {
    PyObject *v = PyDict_GetItemWithError(params.ptr(), key.ptr());
    if (!v && PyErr_Occurred()) throw nb::python_error();
    return v && v != Py_None;
}

// The step as it may be written: a step holding a connection configuration
// or an API token comes back as a shallow copy whose parameters hold the
// secured configuration (no secrets) and no token. The live step and its
// parameter dictionary are left as they are; other steps come back unchanged.
static nb::object writable_step(nb::handle step) {
    Deps &d = deps();
    if (step.is_none() || !kvr::has_attr(step, "step_params")) return nb::borrow(step);
    nb::object params = step.attr("step_params");
    if (!PyDict_Check(params.ptr())) return nb::borrow(step);
    bool conn = holds_value(params, d.CONN_CONF);
    bool token = holds_value(params, d.PREDICT_API_TOKEN);
    if (!conn && !token) return nb::borrow(step);

    nb::dict safe = nb::borrow<nb::dict>(params.attr("copy")());
    if (conn) {
        nb::object stored = params[d.CONN_CONF];
        nb::object conf = nb::borrow(d.ConnConfFactory).attr("create_or_get")(stored);
        safe[d.CONN_CONF] = conf.attr("copy_secure")();
    }
    if (token) safe[d.PREDICT_API_TOKEN] = nb::none();
    nb::object copy = nb::borrow(d.copy)(step);
    copy.attr("step_params") = safe;
    return copy;
}

// Copy one attribute of the live worksheet onto the trimmed copy. The value is
// read into an object first, so that a missing attribute (a subclass that
// skipped the constructor) raises AttributeError to the caller.
static void share(nb::handle to, nb::handle from, const char *name) {
    nb::object value = from.attr(name);
    to.attr(name) = value;
}

nb::object trimmed_for_json(nb::handle self) {
    nb::object t = nb::borrow(deps().Worksheet)();
    share(t, self, "leafbook_uuid");
    share(t, self, "leafbook_name");
    // Secrets are dropped from copies of the steps, never from the live
    // worksheet, which keeps working with its full configurations.
    nb::list steps;
    for (nb::handle step : self.attr("step_list")) steps.append(writable_step(step));
    t.attr("step_list") = steps;
    share(t, self, "activity_log_list");
    t.attr("export_data_step") = writable_step(self.attr("export_data_step"));
    t.attr("build_model_step") = writable_step(self.attr("build_model_step"));
    share(t, self, "col_view_stat_list");
    share(t, self, "sampling_settings");
    t.attr("df") = nb::none();
    t.attr("original_df") = nb::none();
    t.attr("busy_internal") = nb::none();
    t.attr("busy_internal_lock") = nb::none();
    return t;
}

nb::object json_converter(nb::handle, nb::handle o) {
    if (kvr::is_instance(o, deps().datetime)) return o.attr("timestamp")();
    // Frames travel beside the document; locks, threads and loggers are not data.
    nb::object type_text = nb::str(o.type()).attr("lower")();
    for (const char *word : {"dataframe", "thread", "logging"}) {
        if (kvr::contains(type_text, nb::str(word))) return nb::str("");
    }
    return o.attr("__dict__");
}

// The value under `key` when the document holds one; an invalid object when
// it does not or cannot be asked (the ordinary read reports those).
static nb::object present_value(nb::handle doc, nb::handle key) {
    return kvr::try_except([&]() -> nb::object {
        if (doc.is_none() || !kvr::contains(doc, key)) return nb::object();
        return nb::object(doc[key]);
    }, [](nb::python_error &) { return nb::object(); });
}

// A list-valued key holding something other than a list (a text, a mapping,
// a number) would be walked item by item, a text one character at a time,
// each one reported. Report it once and give the field an empty list; true
// when that happened.
static bool refused_as_list(nb::handle ws, nb::handle key, nb::handle value) {
    if (!value.is_valid() || value.is_none() || PyList_Check(value.ptr()) || PyTuple_Check(value.ptr()))
        return false;
    nb::borrow(deps().KvrDeserializer)
        .attr("report_warning")(kvr::fcat({kvr::S("Potential deserialization issue: "), key,
                                           kvr::S(" holds no list; an empty list is used")}));
    ws.attr(key) = nb::list();
    return true;
}

static void read_list(nb::handle ws, nb::handle doc, nb::handle read, const char *name, nb::handle child) {
    nb::str key(name);
    if (refused_as_list(ws, key, present_value(doc, key))) return;
    read(ws, doc, key, nb::arg("child_class") = child, nb::arg("is_list") = true);
}

// The step list is read one step at a time, so that one unreadable step is
// reported and left out instead of costing the whole list.
static void read_step_list(nb::handle ws, nb::handle doc, nb::handle read) {
    Deps &d = deps();
    nb::str key("step_list");
    nb::object items = present_value(doc, key);
    if (refused_as_list(ws, key, items)) return;
    // Anything but a present list goes the ordinary way, with its report.
    if (!items.is_valid() || !(PyList_Check(items.ptr()) || PyTuple_Check(items.ptr()))) {
        read(ws, doc, key, nb::arg("child_class") = d.Step, nb::arg("is_list") = true);
        return;
    }
    nb::list steps;
    nb::object make = nb::borrow(d.Step).attr("create_from_dict");
    nb::object report = nb::borrow(d.KvrDeserializer).attr("report_error");
    Py_ssize_t i = 0;
    for (nb::handle item : items) {
        kvr::try_except([&] { steps.append(make(item)); }, [&](nb::python_error &) {
            report("Could not deserialize step_list[" + std::to_string(i) + "]; the step is left out");
        });
        ++i;
    }
    ws.attr("step_list") = steps;
}

nb::object worksheet_from_dict(nb::handle doc) {
    Deps &d = deps();
    nb::object ws = nb::borrow(d.Worksheet)();
    nb::object read = nb::borrow(d.KvrDeserializer).attr("deserialize");
    read(ws, doc, "leafbook_uuid");
    read(ws, doc, "leafbook_name");
    read_step_list(ws, doc, read);
    read(ws, doc, "export_data_step", nb::arg("child_class") = d.Step);
    read(ws, doc, "build_model_step", nb::arg("child_class") = d.Step);
    read(ws, doc, "sampling_settings", nb::arg("child_class") = d.SamplingSettings);
    read_list(ws, doc, read, "activity_log_list", d.ActivityLog);
    read_list(ws, doc, read, "col_view_stat_list", d.ColViewStat);
    ws.attr("original_df") = nb::none();
    ws.attr("df") = nb::none();
    return ws;
}

}  // namespace leafbook
