#include "worksheet_json.hpp"

namespace leafbook {

namespace {

bool holds_value(nb::handle params, nb::handle key) {
    nb::object v = kvr::found(PyDict_GetItemWithError(params.ptr(), key.ptr()));
    return v.is_valid() && !v.is_none();
}

// The step as it may be written: a step holding a connection configuration
// or an API token comes back as a shallow copy whose parameters hold the
// secured configuration (no secrets) and no token. The live step and its
// parameter dictionary are left as they are; other steps come back unchanged.
nb::object writable_step(nb::handle step) {
    nb::object conn_key = kvr::g(KVR_S("StepParam")).attr("CONN_CONF"), token_key = kvr::g(KVR_S("StepParam")).attr("PREDICT_API_TOKEN");
    if (step.is_none() || !kvr::has_attr(step, "step_params")) return nb::borrow(step);
    nb::object params = step.attr("step_params");
    if (!PyDict_Check(params.ptr())) return nb::borrow(step);
    bool conn = holds_value(params, conn_key);
    bool token = holds_value(params, token_key);
    if (!conn && !token) return nb::borrow(step);

    nb::dict safe = nb::borrow<nb::dict>(params.attr("copy")());
    if (conn) {
        nb::object stored = params[conn_key];
        nb::object conf = kvr::g(KVR_S("ConnConfFactory")).attr("create_or_get")(stored);
        safe[conn_key] = conf.attr("copy_secure")();
    }
    if (token) safe[token_key] = nb::none();
    nb::object copy = kvr::g(KVR_S("copy")).attr("copy")(step);
    copy.attr("step_params") = safe;
    return copy;
}

// Copy one attribute of the live worksheet onto the trimmed copy. The value is
// read into an object first, so that a missing attribute (a subclass that
// skipped the constructor) raises AttributeError to the caller.
void share(nb::handle to, nb::handle from, const char *name) {
    nb::object value = from.attr(name);
    to.attr(name) = value;
}

}  // namespace

nb::object trimmed_for_json(nb::handle self) {
    nb::object t = kvr::g(KVR_S("Worksheet"))();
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
    if (kvr::is_instance(o, kvr::g(KVR_S("datetime")))) return o.attr("timestamp")();
    // Frames travel beside the document; locks, threads and loggers are not data.
    nb::object type_text = nb::str(o.type()).attr("lower")();
    for (const char *word : {"dataframe", "thread", "logging"}) {
        if (kvr::contains(type_text, nb::str(word))) return nb::str("");
    }
    return o.attr("__dict__");
}

// The value under `key` when the document holds one; an invalid object when
// it does not or cannot be asked (the ordinary read reports those).
namespace {

nb::object present_value(nb::handle doc, nb::handle key) {
    return kvr::try_except([&]() -> nb::object {
        if (doc.is_none() || !kvr::contains(doc, key)) return nb::object();
        return nb::object(doc[key]);
    }, [](nb::python_error &) { return nb::object(); });
}

// A list-valued key holding something other than a list (a text, a mapping,
// a number) would be walked item by item, a text one character at a time,
// each one reported. Report it once and give the field an empty list; true
// when that happened.
bool refused_as_list(nb::handle ws, nb::handle key, nb::handle value) {
    if (!value.is_valid() || value.is_none() || PyList_Check(value.ptr()) || PyTuple_Check(value.ptr()))
        return false;
    kvr::g(KVR_S("KvrDeserializer"))
        .attr("report_warning")(kvr::fcat({kvr::S("Potential deserialization issue: "), key,
                                           kvr::S(" holds no list; an empty list is used")}));
    ws.attr(key) = nb::list();
    return true;
}

void read_list(nb::handle ws, nb::handle doc, nb::handle read, const char *name, nb::handle child) {
    nb::str key(name);
    if (refused_as_list(ws, key, present_value(doc, key))) return;
    read(ws, doc, key, nb::arg("child_class") = child, nb::arg("is_list") = true);
}

// The step list is read one step at a time, so that one unreadable step is
// reported and left out instead of costing the whole list.
void read_step_list(nb::handle ws, nb::handle doc, nb::handle read) {
    nb::object step_cls = kvr::g(KVR_S("Step"));
    nb::str key("step_list");
    nb::object items = present_value(doc, key);
    if (refused_as_list(ws, key, items)) return;
    // Anything but a present list goes the ordinary way, with its report.
    if (!items.is_valid() || !(PyList_Check(items.ptr()) || PyTuple_Check(items.ptr()))) {
        read(ws, doc, key, nb::arg("child_class") = step_cls, nb::arg("is_list") = true);
        return;
    }
    nb::list steps;
    nb::object make = step_cls.attr("create_from_dict");
    nb::object report = kvr::g(KVR_S("KvrDeserializer")).attr("report_error");
    Py_ssize_t i = 0;
    for (nb::handle item : items) {
        kvr::try_except([&] { steps.append(make(item)); }, [&](nb::python_error &) {
            report("Could not deserialize step_list[" + std::to_string(i) + "]; the step is left out");
        });
        ++i;
    }
    ws.attr("step_list") = steps;
}

}  // namespace

nb::object worksheet_from_dict(nb::handle doc) {
    nb::object ws = kvr::g(KVR_S("Worksheet"))();
    nb::object read = kvr::g(KVR_S("KvrDeserializer")).attr("deserialize");
    nb::object step_cls = kvr::g(KVR_S("Step"));
    read(ws, doc, "leafbook_uuid");
    read(ws, doc, "leafbook_name");
    read_step_list(ws, doc, read);
    read(ws, doc, "export_data_step", nb::arg("child_class") = step_cls);
    read(ws, doc, "build_model_step", nb::arg("child_class") = step_cls);
    read(ws, doc, "sampling_settings", nb::arg("child_class") = kvr::g(KVR_S("SamplingSettings")));
    read_list(ws, doc, read, "activity_log_list", kvr::g(KVR_S("ActivityLog")));
    read_list(ws, doc, read, "col_view_stat_list", kvr::g(KVR_S("ColViewStat")));
    ws.attr("original_df") = nb::none();
    ws.attr("df") = nb::none();
    return ws;
}

}  // namespace leafbook
