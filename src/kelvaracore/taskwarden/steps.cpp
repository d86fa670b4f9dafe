// Running steps on the worker process and keeping the local worksheet in
// line with the worker's: single steps, the recorded step list, the worker's
// worksheet state, waiting until the worker is free and fetching its frame.
#include "common.hpp"

namespace taskwarden {

namespace {

// For callers that need a worksheet to be there: a manager without one fails here, not later on an
// attribute of None.
nb::object worksheet(nb::handle self) {
    nb::object ws = manager(self).attr("leafbook");
    kvr::check(!ws.is_none());
    return ws;
}

// "x y" with each missing value written as "None".
nb::object msg_and_details(nb::handle op) {
    return fcat({to_str(op.attr("msg")), nb::str(" "), to_str(op.attr("details"))});
}

// Brings the worker's step list and its issues into the local objects and returns the worker's
// busy flag. `wait_for_free_sec` travels in the request.
nb::object refresh_state(nb::handle self, nb::handle wait_for_free_sec) {
    nb::object request = kvr::import_attr("kelvaracore.api_def", "GetLEAFBOOKStateRequest")(
        nb::arg("wait_for_free_sec") = wait_for_free_sec);
    nb::object m = manager(self);
    nb::object reply = requests().attr("get_response")(nb::arg("wirecaller") = m.attr("wirecaller"),
                                                       nb::arg("request") = request);
    nb::object op = reply.attr("op_result");
    kvr::check(!op.is_none());
    // A failed reply raises before anything local is touched, so the worksheet keeps its previous
    // steps.
    if (!truthy(op.attr("success")))
        kvr::raise_obj(PyExc_SystemError, fcat({nb::str("Could not load state from Worker. "), msg_and_details(op)}));
    nb::object busy = reply.attr("busy");
    // A reply without a step list counts as an empty one, and `update_steps` is called with it all
    // the same.
    nb::object steps = nb::list();
    nb::object dicts = reply.attr("step_dict_list");
    if (!dicts.is_none()) steps = manager(self).attr("get_steps_from_dict")(dicts);
    manager(self).attr("update_steps")(nb::arg("new_step_list") = steps);
    nb::object issues = reply.attr("async_op_issues_json_list");
    if (!issues.is_none()) {
        nb::object from_json = kvr::g("OPResult").attr("from_json");
        // Issues are added to the list the process already has, so those of earlier refreshes stay
        // in it.
        nb::object issue_list = self.attr("async_op_issue_list");
        for (nb::handle text : issues) issue_list.attr("append")(from_json(text));
    }
    return busy;
}

}  // namespace

namespace {

auto refresh_node_leafbook_state(nb::handle self, nb::handle wait_for_free_sec) {
    return refresh_state(self, wait_for_free_sec); 
}

auto run_step(nb::handle self, nb::handle step, nb::handle record_step) {
    nb::object m = manager(self);
    nb::list one;
    one.append(step);
    // The manager takes a list, so a single step is wrapped in a list of one.
    nb::object op = m.attr("run_step_list_on_node")(nb::arg("step_list") = one);
    if (truthy(op.attr("success"))) {
        // Recording comes after success, so a failed step never enters the history. With
        // `record_step` false the success is still logged.
        if (truthy(record_step)) worksheet(self).attr("step_list").attr("append")(step);
        m.attr("add_sys_log_success")(step.attr("get_friendly_name")());
        return nb::none();
    }
    nb::object msg = op.attr("msg");
    nb::object text = msg.is_none() ? nb::str("") : nb::borrow(msg);
    nb::object details = op.attr("details");
    // Details are added only when they are non-empty text. Message "bad column" with details
    // "KeyError" ends as "Error occurred while running step: bad column", then "KeyError" on its
    // own line; a message of None counts as empty.
    if (PyUnicode_Check(details.ptr()) && length(details) > 0)
        text = fcat({text, nb::str("\n"), details});
    kvr::raise_obj(PyExc_SystemError, fcat({nb::str("Error occurred while running step: "), text}));

}

auto get_eng(nb::handle df) {
    return kvr::g("KVREng").attr("get_eng")(df); 
}

auto show_recorded_steps(nb::handle self) {
    nb::object ws = worksheet(self);
    // Numbering starts at 1, and these are the numbers `delete_recorded_steps` takes.
    long n = 1;
    for (nb::handle step : ws.attr("step_list")) {
        nb::object line = fcat({nb::int_(n++), nb::str(") "), to_str(step.attr("get_friendly_name")())});
        kvr::print_to("stdout", line);
    }

}

auto delete_recorded_steps(nb::handle self, nb::tuple args) {
    nb::object ws = worksheet(self);
    nb::object steps = ws.attr("step_list");
    Py_ssize_t count = length(steps);
    nb::object builtin_int = kvr::import_attr("builtins", "int");
    nb::list kept;
    // Numbers refer to the list as it was before the call: with four steps, (1, 2) removes the
    // first two and keeps the old 3 and 4. The kept steps go to a new list, so removing one does
    // not shift the others, and a number given twice does no harm.
    for (Py_ssize_t i = 0; i < count; ++i) {
        bool deleted = false;
        for (nb::handle number : args) {
            nb::object n = builtin_int(number);
            // Comparing the converted number with the original refuses what `int` would quietly
            // alter: 2.5 becomes 2 and differs, and the text "2" is not equal to 2. A float of 2.0
            // passes.
            if (!eq(n, number) || kvr::rich_compare(n, nb::int_(1), Py_LT) || kvr::rich_compare(n, nb::int_(count), Py_GT))
                kvr::raise(PyExc_AttributeError,
                           "Step number needs to be between 1 and " + std::to_string(count));
            if (eq(n, nb::int_(i + 1))) {
                deleted = true;
                break;
            }
        }
        if (!deleted) kept.append(kvr::own(steps[i]));
    }
    // Assigned once, after the loop, so a refused number leaves the recorded steps as they were.
    ws.attr("step_list") = kept;

}

auto reset_recorded_steps(nb::handle self) {
    // The whole worksheet is replaced, not just its step list, so the frame stored on the old one
    // is no longer reachable through the manager either.
    manager(self).attr("leafbook") = kvr::g("Worksheet")(); 
}

auto run_recorded_steps(nb::handle self) {
    nb::object steps = worksheet(self).attr("step_list");
    // Recording is off because a recorded step would be appended to the very list being walked,
    // and the loop would never reach its end. A failing step raises and the ones after it are not
    // run.
    for (nb::handle step : steps) self.attr("run_step")(step, nb::arg("record_step") = false);

}

}  // namespace

void add_step_members(kvr::ClassBuilder &c) {
    c.def("_refresh_node_leafbook_state", "(self, wait_for_free_sec: float = 600.0)", refresh_node_leafbook_state);
    c.def("run_step", "(self, step: Step, record_step=True)", run_step,
          "Executes a single transformation or action (a `Step`) on the process.\n\n"
          "Args:\n"
          "    step (Step): The step to run, representing a data transformation or action.\n"
          "    record_step (bool): If True, records the step in the worksheet history.");
    c.def_static("get_eng", "(df) -> KVREng", get_eng, "Returns the internal data engine representation enum");
    c.def("show_recorded_steps", "(self)", show_recorded_steps,
          "Lists all recorded steps currently stored in the internal worksheet.");
    c.def("delete_recorded_steps", "(self, *args)", delete_recorded_steps,
          "Deletes one or more recorded steps from the internal worksheet by their step numbers.");
    c.def("reset_recorded_steps", "(self)", reset_recorded_steps,
          "Clears all recorded steps from the internal worksheet.");
    c.def("run_recorded_steps", "(self)", run_recorded_steps, "Executes all previously recorded steps in sequence.");
}

namespace {

nb::object get_df_from_node(nb::handle self) {
    nb::object request = kvr::import_attr("kelvaracore.api_def", "GetDFRequest")();
    nb::object m = manager(self);
    // The second of the three parts is not used here.
    auto parts = kvr::unpack(
        requests().attr("get_df")(nb::arg("wirecaller") = m.attr("wirecaller"), nb::arg("request") = request), 3);
    nb::object df = parts[0], op = parts[2];
    // Checked first, so a reply without a frame leaves the worksheet's current frame in place.
    kvr::check(!df.is_none(), "Could not receive df from Worker");
    m.attr("leafbook").attr("df") = df;
    if (truthy(op.attr("success"))) {
        nb::object stored = m.attr("leafbook").attr("df");
        kvr::check(!stored.is_none());
        return stored;
    }
    kvr::raise_obj(PyExc_SystemError, fcat({nb::str("Could not load dataframe from Worker. \n"), msg_and_details(op)}));

}

auto wait_until_done(nb::handle self, nb::handle timeout_min) {
    double start = kvr::monotonic_hook();
    // The first request asks with a short window of 3 seconds so that a busy worker is reported
    // soon; the later ones use 60.
    nb::object window = nb::float_(3.0);
    nb::object round = kvr::import_attr("builtins", "round");
    for (;;) {
        nb::object busy = self.attr("_refresh_node_leafbook_state")(window);
        nb::object elapsed = nb::float_(kvr::seconds_since(start));
        if (!truthy(busy)) return nb::none();
        // The window doubles as the mark of the first round: at 3.0 the log says "Worker is",
        // afterwards "Worker is still".
        bool still = nb::cast<double>(window) > 3.0;
        nb::object minutes = kvr::take(PyNumber_TrueDivide(elapsed.ptr(), nb::int_(60).ptr()));
        kvr::log(kvr::logger_of(self), "info", fcat({nb::str(still ? "Worker is still " : "Worker is "),
                             nb::str("busy executing steps. \nTotal wait time is "), round(minutes, 1),
                             nb::str(" minutes and will wait up to "), to_str(timeout_min), nb::str(".")}));
        window = nb::float_(60.0);
        kvr::sleep_hook(3);
        // The limit is worked out only here, after a busy answer and
        // its pause: a free worker ends the wait whatever it is.
        nb::object limit = kvr::take(PyNumber_Multiply(timeout_min.ptr(), nb::int_(60).ptr()));
        // With timeout_min 1 and requests that take their full window, round one reads 3 s, under
        // the limit of 60. After the 3 s pause and a 60 s request, round two reads 66 s and
        // raises. A timeout of 0 still asks the worker once.
        nb::object over = kvr::take(PyObject_RichCompare(elapsed.ptr(), limit.ptr(), Py_GT));
        if (truthy(over))
            kvr::raise_obj(PyExc_TimeoutError,
                           fcat({nb::str("Timed out waiting for Worker to be free for "), to_str(timeout_min),
                                 nb::str(" minutes. Please change timeout_min ot fix a potential issue")}));
    }

}

auto get_df_copy(nb::handle self, nb::handle timeout_min) {
    // Waiting comes first so that the frame is fetched after the running steps have ended. A
    // TimeoutError passes through and no frame is requested. The fetched frame also becomes the
    // local worksheet's `df`.
    self.attr("wait_until_done")(timeout_min);
    return self.attr("_get_df_from_node")();

}

}  // namespace

void add_df_members(kvr::ClassBuilder &c) {
    c.def("_get_df_from_node", "(self) -> pd.DataFrame", get_df_from_node);
    c.def("wait_until_done", "(self, timeout_min=600)", wait_until_done,
          "Waits until all operations and steps have finished executing on the worker,\n"
          "or until the given timeout elapses.\n\n"
          "Args:\n"
          "    timeout_min (int): Maximum number of minutes to wait.");
    c.def("get_df_copy", "(self, timeout_min=600) -> pd.DataFrame", get_df_copy,
          "Retrieves a copy of the DataFrame currently held by the process after ensuring all operations are done.\n\n"
          "Args:\n"
          "    timeout_min (int): Maximum number of minutes to wait until done.\n\n"
          "Returns:\n"
          "    pd.DataFrame: A pandas DataFrame representing the processed data.");
}

}  // namespace taskwarden
