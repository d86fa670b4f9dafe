// Loading data into the worksheet: worksheet files, local files, frames in
// memory, and every other connection through the manager's own process on
// the worker, which is created on the first such load.
#include "common.hpp"

#include <cmath>

namespace leafwarden {

namespace {

// Each bound is inclusive: 30 gives "very fast", 31 gives "fast" and 301 gives "very slow".
const char *latency_word(long long ms) {
    if (ms <= 30) return "very fast";
    if (ms <= 50) return "fast";
    if (ms <= 100) return "medium";
    if (ms <= 300) return "slow";
    return "very slow";
}

// Picks one way to load by the kind of connection, then does the shared closing work: message,
// step list and activity log. A failed result is returned to the caller, but a missing worker or a
// null connection raises instead.
nb::object load(nb::handle self, nb::handle conn_conf, nb::handle node_eng_conf, nb::handle encoding,
                nb::handle estimated_row_count, nb::handle pool) {
    // Only these two kinds can do without a worker. A worksheet file that sits on a worker counts
    // as non-local here, so it needs a node too.
    bool local = is_instance(conn_conf, kvr::g("HomeshelfConnConf")) || is_instance(conn_conf, kvr::g("InMemoryConnConf"));
    if (!local && self.attr("node").is_none()) {
        nb::object desc = conn_conf.is_none() ? nb::object(nb::str("?")) : to_str(conn_conf.attr("friendly_desc"));
        kvr::raise_obj(PyExc_SystemError, kvr::fcat({nb::str("Need a Worker for connection: "), desc}));
    }
    // Must start before any of the branches: the closing message reads this timer, and so does the
    // log entry for a newly created worker process, whose seconds therefore count from the start
    // of the load.
    self.attr("timer").attr("start")();

    nb::dict params;
    params[step_param("CONN_CONF")] = conn_conf;
    // The key is left out when no engine configuration was given, which is why `_load_from_node`
    // tests for it before reading it.
    if (!node_eng_conf.is_none()) params[step_param("NODE_ENG_CONF")] = node_eng_conf;
    nb::object load_step = kvr::g("Step")(kvr::g("StepType").attr("LOAD"), params);
    kvr::check(!conn_conf.is_none());

    nb::object result;
    // This test has to come first. A local worksheet file is also a `HomeshelfConnConf`, so the
    // next branch would otherwise read it as plain data.
    if (truthy(self.attr("_conn_conf_is_kvr_file")(conn_conf))) {
        result = self.attr("load_leafbook")(conn_conf);
        // The null step also steers the code below: nothing is appended to the step list, and the
        // messages carry no step name.
        load_step = nb::none();  // a worksheet file brings its own steps
    } else if (is_instance(conn_conf, kvr::g("HomeshelfConnConf"))) {
        result = self.attr("_load_from_local")(load_step, encoding, estimated_row_count);
    } else if (is_instance(conn_conf, kvr::g("InMemoryConnConf"))) {
        // No result comes back from `load_df`, so success is assumed once it returns. An error it
        // raises leaves `load` as an exception.
        self.attr("load_df")(conn_conf.attr("df"));
        result = ok_result();
    } else {
        result = self.attr("_load_from_node")(load_step, pool);
    }

    // The step is recorded only after the data is in place, so a failed load adds nothing to the
    // step list. On success the message from the branch is overwritten with the timing text.
    if (truthy(result.attr("success"))) {
        nb::object seconds = self.attr("timer").attr("seconds_passed")();
        nb::object text;
        if (!load_step.is_none()) {
            worksheet(self).attr("step_list").attr("append")(load_step);
            text = kvr::fcat({load_step.attr("get_friendly_name")(), nb::str(" completed in "), seconds,
                        nb::str(" seconds")});
        } else {
            text = kvr::fcat({nb::str("Worksheet load completed in "), seconds, nb::str(" seconds")});
        }
        result.attr("msg") = text;
        self.attr("add_sys_log_loading_success")(text);
    } else {
        nb::object msg = result.attr("msg");
        nb::object text;
        if (!load_step.is_none())
            text = kvr::fcat({load_step.attr("get_friendly_name")(), nb::str(". "), msg.is_none() ? nb::object(nb::str("")) : msg});
        else
            text = msg.is_none() ? nb::object(nb::str("?")) : nb::object(to_str(msg));
        self.attr("add_sys_log_err")(text);
    }
    return result;
}

// Other kinds of connection, and null, give false, so `load` can ask this before it has checked
// for null.
bool conn_conf_is_kvr_file(nb::handle conn_conf) {
    if (is_instance(conn_conf, kvr::g("HomeshelfConnConf"))) return truthy(conn_conf.attr("is_kvr_file"));
    if (is_instance(conn_conf, kvr::g("WorkerFileConnConf"))) return truthy(conn_conf.attr("is_kvr_file"));
    return false;
}

// Makes sure a process exists, sends it the load request, then installs the frame, metadata and
// process id from the reply. Python errors become a failed result, but whatever was already set on
// the manager stays set.
nb::object load_from_node(nb::handle self, nb::handle load_step, nb::handle pool) {
    return kvr::try_except(
        [&]() -> nb::object {
            nb::object params = load_step.attr("step_params");
            nb::object conn_conf = params[step_param("CONN_CONF")];
            nb::object eng_key = step_param("NODE_ENG_CONF");
            nb::object eng_conf = contains(params, eng_key) ? nb::object(params[eng_key]) : nb::none();

            // Null means the process is ready; anything else is the failed result, passed up
            // unchanged for `load` to report.
            nb::object failed = self.attr("_create_wirecaller_if_needed")(pool);
            if (!failed.is_none()) return failed;
            worksheet(self);

            nb::object request = kvr::import_attr("kelvaracore.api_def", "LoadRequest")(
                nb::arg("conn_conf") = conn_conf, nb::arg("eng_conf") = eng_conf);
            nb::object reply = kvr::g("api_manager_glbl").attr("get_df")(nb::arg("request") = request,
                                                                     nb::arg("wirecaller") = self.attr("wirecaller"));
            nb::object df = reply[0], meta = reply[1], op = reply[2];
            // Stored even when null, so the metadata of an earlier load does not outlive this one.
            self.attr("df_meta") = meta;
            kvr::log(kvr::logger_of(self), "debug", kvr::fcat({nb::str("Received load request response. op_result: "), op, nb::str(" Meta: "),
                                    self.attr("df_meta")}));
            // A frame that came with a failed result is installed all the same.
            if (!df.is_none()) self.attr("load_df")(df);
            // Kept apart from the frame test, so the row counts are also refreshed when the reply
            // brought metadata but no frame.
            if (!self.attr("df_meta").is_none()) self.attr("update_df_meta")();
            nb::object uuid = op.attr("process_uuid");
            // A reply without an id leaves the earlier one in place.
            if (!uuid.is_none()) self.attr("process_uuid") = uuid;
            if (!truthy(op.attr("success"))) {
                nb::object msg = kvr::fcat({request.attr("name"), nb::str(" had an issue. Message: "), op.attr("msg")});
                op.attr("msg") = msg;
                kvr::log(kvr::logger_of(self), "debug", msg);
            }
            return op;
        },
        [&](nb::python_error &) -> nb::object {
            kvr::log(kvr::logger_of(self), "error", nb::str("Error while loading from Worker."), true);
            return exc_result("Error while loading from Worker.");
        });
}

// Creates the process once and keeps its client on the manager. Later loads return at the first
// line, so `pool` matters only when a process is created.
nb::object create_wirecaller_if_needed(nb::handle self, nb::handle pool) {
    if (!self.attr("wirecaller").is_none()) return nb::none();
    nb::object node = self.attr("node");
    kvr::check(!node.is_none());
    nb::object created = kvr::g("api_manager_glbl").attr("create_process")(nb::arg("node") = node, nb::arg("pool") = pool);
    nb::object client = created[0], op = created[2];
    if (truthy(op.attr("error"))) {
        op.attr("msg") = kvr::fcat({nb::str("Could not get new process from Worker. Message :  "), op.attr("msg")});
        // The client is not stored on this path, so the next load tries to create a process again.
        return op;
    }
    // Stored before the log entry is written: if logging raises, this load fails, but the next one
    // can reuse the process.
    self.attr("wirecaller") = client;
    if (!client.is_none()) self.attr("_append_latency_activity_log")(client);
    return nb::none();
}

nb::object load_from_local(nb::handle self, nb::handle load_step, nb::handle encoding, nb::handle estimated_row_count) {
    return kvr::try_except(
        [&]() -> nb::object {
            nb::object conf = load_step.attr("step_params")[step_param("CONN_CONF")];
            kvr::check(is_instance(conf, kvr::g("HomeshelfConnConf")));
            nb::object path = conf.attr("file_path");
            kvr::check(!path.is_none());
            // The expansion comes before the sampling settings are built, since they are made from
            // the same configuration object.
            if (truthy(path.attr("startswith")("~"))) {
                path = kvr::expand_leading_tilde(path);
                conf.attr("file_path") = path;  // the recorded step shows the expanded path
            }
            // Only the CSV reader receives these settings; other formats are loaded from the path
            // alone.
            nb::object settings = kvr::g("SamplingSettings").attr("create_from_conn_conf")(conf);
            nb::object shelf = self.attr("homeshelf");
            nb::object df;
            if (truthy(path.attr("endswith")(".csv")) || truthy(path.attr("endswith")(".part")))
                df = shelf.attr("load_csv")(nb::arg("file_path") = path, nb::arg("sampling_settings") = settings,
                                            nb::arg("encoding") = encoding,
                                            nb::arg("estimated_row_count") = estimated_row_count);
            else
                df = shelf.attr("load_non_csv")(path);
            self.attr("load_df")(df);
            return ok_result();
        },
        [&](nb::python_error &) -> nb::object {
            kvr::log(kvr::logger_of(self), "error", nb::str("Error while loading file"), true);
            return exc_result("Error while loading file");
        });
}

// Turns the measured seconds into whole milliseconds, cut off rather than rounded: 0.0456 becomes
// 45, reported as "fast".
void append_latency_activity_log(nb::handle self, nb::handle wirecaller) {
    double s = PyFloat_AsDouble(wirecaller.attr("ping_last_result_sec").ptr());
    // The C API returns -1.0 to signal an error, so only that value calls for a look at the Python
    // error state.
    kvr::throw_if_error(s == -1.0);
    if (s <= 0.0) return;  // not measured
    double ms = std::trunc(s * 1000.0);
    // NaN gets past the test for zero or less, because comparisons with NaN are false.
    if (std::isnan(ms)) kvr::raise(PyExc_ValueError, "cannot convert float NaN to integer");
    // The limit lies just under the largest `long long`, about 9.22e18; casting a larger double
    // would be undefined behaviour. No lower limit is needed, as the value cannot be negative
    // here.
    if (!std::isfinite(ms) || ms > 9.2e18) kvr::raise(PyExc_OverflowError, "latency out of range");
    long long latency = (long long)ms;
    nb::object node = wirecaller.attr("node");
    nb::object text = kvr::fcat({nb::str("Created a dedicated Worker for this data tab in "),
                           self.attr("timer").attr("seconds_passed")(), nb::str(" seconds.\nDNS: "),
                           node.attr("dns_address"), nb::str(" Instance id: "), node.attr("instance_id"),
                           nb::str("\nTested network connection quality, API latency is "), nb::int_(latency),
                           nb::str(" milliseconds ("), nb::str(latency_word(latency)), nb::str(").")});
    self.attr("add_sys_log_success")(text);
}

}  // namespace

// The methods call each other through these registered names, so a name changed here must also
// change in the `self.attr` calls above. Defaults such as `pool=True` live in the signature
// strings, not in the C++ functions.
void add_loading(kvr::ClassBuilder &c) {
    c.def("load",
          "(self, conn_conf: Optional[ConnConf], node_eng_conf: Optional[EngConf] = None, "
          "encoding: Optional[str] = 'utf-8', estimated_row_count=0, pool=True) -> OPResult",
          load);
    // Static because the function takes no `self`; `load` can still reach it through the instance.
    c.def_static("_conn_conf_is_kvr_file", "(conn_conf: ConnConf) -> bool", conn_conf_is_kvr_file);
    c.def("_load_from_node", "(self, load_step: Step, pool=True) -> OPResult", load_from_node);
    c.def("_create_wirecaller_if_needed", "(self, pool=True)", create_wirecaller_if_needed);
    c.def("_load_from_local", "(self, load_step: Step, encoding: Optional[str], estimated_row_count: int) -> OPResult",
          load_from_local);
    c.def("_append_latency_activity_log", "(self, wirecaller: WebSocketClient)", append_latency_activity_log);
}

}  // namespace leafwarden
