// Loading data into the process, saving its data and its worksheet, and the
// activity log and issues of the process.
#include "common.hpp"

namespace taskwarden {

namespace {

// The worksheet itself, for members that cannot work without one. Both a missing manager and a
// manager with no worksheet fail on the assertion, before any attribute of the worksheet is read.
nb::object ws_of(nb::handle self) {
    nb::object ws = manager(self).attr("leafbook");
    kvr::check(!ws.is_none());
    return ws;
}

}  // namespace

namespace {

auto save_leafbook(nb::handle self, nb::handle file_path, nb::handle sampling_method, nb::handle sample_size) {
    // The target is described as a connection configuration, with the sampling options travelling
    // inside it; the manager receives nothing else.
    nb::object dest = kvr::g("HomeshelfConnConf")(nb::arg("file_path") = file_path,
                                             nb::arg("sampling_method") = sampling_method,
                                             nb::arg("sample_size") = sample_size);
    nb::object result = manager(self).attr("save_leafbook")(dest);
    // The manager reports a failed save in its result instead of
    // raising; it must not pass for a saved worksheet.
    if (!result.is_none() && !truthy(result.attr("success")))
        kvr::raise_obj(PyExc_SystemError,
                       fcat({nb::str("Couldn't save worksheet. Error: "), to_str(result.attr("msgs"))}));

}

}  // namespace

// The defaults 'TOP' and 1000 exist only in this signature text; the native function takes all its
// arguments explicitly.
void add_save_leafbook(kvr::ClassBuilder &c) {
    c.def("save_leafbook", "(self, file_path: str, sampling_method: str | None = 'TOP', sample_size: int | None = 1000)",
          save_leafbook,
          "Saves the current worksheet, including steps and data sampling settings, to a specified file path.\n\n"
          "Args:\n"
          "    file_path (str): The worksheet file to write.\n"
          "    sampling_method (str, optional): How the data sample is taken (default \"TOP\").\n"
          "    sample_size (int, optional): Rows of data kept in the file (default 1000).");
}

namespace {

auto get_leafbook_activity_log(nb::handle self) {
    // The first argument is a backslash followed by the letter n, two characters; each such pair
    // becomes a real line feed, so "a\\nb" prints on two lines.
    return ws_of(self).attr("get_activity_text")().attr("replace")("\\n", "\n");

}

// Writes every activity entry to the handle's logger at a level chosen by its state, then passes
// on to show_issues, which may raise.
auto show_logs(nb::handle self, nb::handle raise_error_on_issues) {
    nb::object ws = ws_of(self);
    nb::object log = kvr::logger_of(self);
    kvr::log(log, "info", "Displaying worker activity");
    nb::object states = kvr::g("ActivityState");
    for (nb::handle entry : ws.attr("activity_log_list")) {
        // An entry becomes its text followed by its time in parentheses, for example "Sorted
        // (10:15)".
        nb::object line = fcat({to_str(entry.attr("activity_text")), nb::str(" ("),
                                to_str(entry.attr("log_time")), nb::str(")")});
        nb::object state = entry.attr("activity_state");
        // An entry still in progress is logged as an error with a prefix of its own. The last
        // branch takes every remaining state, so a newly added state shows up as an error until it
        // gets a case here.
        if (eq(state, states.attr("SUCCESSFUL")))
            kvr::log(log, "info", line);
        else if (eq(state, states.attr("WARNING")))
            kvr::log(log, "warning", line);
        else if (eq(state, states.attr("IN_PROGRESS")))
            kvr::log(log, "error", fcat({nb::str("Still in progress: "), line}));
        else
            kvr::log(log, "error", line);
    }
    // Comes last because it can raise; the whole activity log is already written by then.
    self.attr("show_issues")(raise_error_on_issues);

}

// An empty issue list returns at once: nothing is logged and nothing raised, whatever the flag
// says. Otherwise all issues are logged before the flag is looked at, so none is lost to the
// exception.
auto show_issues(nb::handle self, nb::handle raise_error_on_issues) {
    nb::object issues = self.attr("async_op_issue_list");
    if (length(issues) == 0) return;
    nb::object log = kvr::logger_of(self);
    kvr::log(log, "info", "Showing issues:");
    for (nb::handle issue : issues) kvr::log(log, "error", issue.attr("msgs"));
    if (truthy(raise_error_on_issues)) {
        // The exception is created without arguments, so the details are found in the log lines
        // above and not in the error itself.
        nb::object err = kvr::import_attr("kelvaracore.exceptions", "ProcessExecutionError")();
        kvr::raise_obj(err.type(), err);
    }
}

}  // namespace

// Both show_logs and show_issues raise by default when issues exist; callers who only want the
// listing must pass False.
void add_logs(kvr::ClassBuilder &c) {
    c.def("get_leafbook_activity_log", "(self) -> str", get_leafbook_activity_log,
          "Retrieves the activity log of all operations performed in the worksheet.");
    c.def("show_logs", "(self, raise_error_on_issues=True)", show_logs,
          "Displays the recorded activity logs and issues from the worker.\n\n"
          "Args:\n"
          "    raise_error_on_issues (bool): If True, raises an error if any issues are found.");
    c.def("show_issues", "(self, raise_error_on_issues=True)", show_issues,
          "Displays any captured asynchronous operation issues from the worker.\n\n"
          "Args:\n"
          "    raise_error_on_issues (bool): If True, raises an error if issues are present.");
}

namespace {

// Hands the load to the manager and turns an unsuccessful result into a SystemError carrying its
// message and details. A normal return therefore means the manager reported success, which load
// relies on before it marks the handle alive.
auto load_from_node(nb::handle self, nb::handle conn_conf, nb::handle node_eng_conf, nb::handle encoding,
             nb::handle estimated_row_count, nb::handle pool) {
    nb::object op = manager(self).attr("load")(
        nb::arg("conn_conf") = conn_conf, nb::arg("node_eng_conf") = node_eng_conf,
        nb::arg("encoding") = encoding, nb::arg("estimated_row_count") = estimated_row_count,
        nb::arg("pool") = pool);
    if (!truthy(op.attr("success")))
        kvr::raise_obj(PyExc_SystemError,
                       fcat({nb::str("Couldn't load data. Error: "), to_str(op.attr("msg")), nb::str(" "),
                             to_str(op.attr("details"))}));

}

}  // namespace

// load passes only the two configurations and pool, so its encoding 'utf-8' and row estimate 0
// come from the defaults here.
void add_load_from_node(kvr::ClassBuilder &c) {
    c.def("_load_from_node",
          "(self, conn_conf: ConnConf | None, node_eng_conf: EngConf | None = None, encoding: str | None = 'utf-8', "
          "estimated_row_count=0, pool=True)",
          load_from_node);
}

namespace {

// Sends an export request through the manager's websocket client. Only the destination is filled
// in; source, engine and step list go as None. An unsuccessful result is raised as SystemError.
auto save_on_node(nb::handle self, nb::handle conn_conf) {
    nb::object request = kvr::g("ExportDataRequest")(nb::arg("source_conn_conf") = nb::none(),
                                                nb::arg("conn_conf") = conn_conf, nb::arg("eng_conf") = nb::none(),
                                                nb::arg("step_dict_list") = nb::none());
    nb::object op = requests().attr("get_op_result")(nb::arg("wirecaller") = wirecaller(self),
                                                     nb::arg("request") = request);
    if (!truthy(op.attr("success")))
        kvr::raise_obj(PyExc_SystemError, fcat({nb::str("Couldn't save data. Error: "), to_str(op.attr("msgs"))}));

}

}  // namespace

void add_save_on_node(kvr::ClassBuilder &c) {
    c.def("_save_on_node", "(self, conn_conf: ConnConf)", save_on_node);
}

namespace {

// Tries the name as given, then joined to the folder of each calling source file. The first hit
// returns, so a file beside the direct caller hides one of the same name further up. A name that
// exists as given comes back unchanged, possibly still relative. Existence is the only test, so
// folders are found as well.
nb::object get_file_path_in_caller_stack(nb::handle name) {
    kvr::check(!name.is_none(), "No file name provided to find in caller stack");
    nb::object path = kvr::os_path();
    if (truthy(path.attr("exists")(name))) return nb::borrow(name);
    // This method is native and has no frame of its own: the
    // innermost entry is the caller's, searched first.
    nb::object stack = kvr::import("inspect").attr("stack")(0);
    // Code with no real file, such as "<stdin>", has an empty folder; the join then yields the
    // bare name, which was already tried. An absolute name also survives the join unchanged, so
    // for it the loop finds nothing new.
    for (nb::handle entry : stack) {
        nb::object folder = path.attr("dirname")(entry.attr("filename"));
        nb::object candidate = path.attr("join")(folder, name);
        if (truthy(path.attr("exists")(candidate))) return candidate;
    }
    kvr::raise_obj(PyExc_FileNotFoundError,
                   fcat({to_str(name), nb::str(" could not be located in any directory in the caller stack")}));

}

auto show_head(nb::handle self) {
    // Goes to standard output and not to the handle's logger, unlike show_logs.
    kvr::print_to("stdout", manager(self).attr("leafbook").attr("df").attr("head")()); 
}

// Checks for a worker, settles the connection and engine, fills in defaults, loads, and only then
// marks the handle alive and starts the heartbeat. Any error up to the load leaves those last two
// steps undone. The closing log message is a courtesy and cannot fail the call.
auto load_member(nb::handle self, nb::handle conn_conf_in, nb::handle engine) {
    nb::object m = manager(self);
    if (m.attr("node").is_none())
        kvr::raise(PyExc_ConnectionError,
                   "load() requires a Worker and no Worker defined. To load dataframes locally use __init__() "
                   "e.g. DataPipeline(df=your_df_here)");
    nb::object conf = nb::borrow(conn_conf_in);
    // A ConnConf instance is used as it is, so the defaults set further down are written to the
    // caller's own object. Anything else must turn out to be a dict once text has been read; None
    // and lists raise ValueError.
    if (!is_instance(conf, kvr::g("ConnConf"))) {
        conf = load_json_if_text(conf);
        if (!PyDict_Check(conf.ptr()))
            kvr::raise(PyExc_ValueError,
                       "Wrong connection. Please provide a dict, json string or path to a json file, or a "
                       "ConnConf instance");
        conf = kvr::g("ConnConfFactory").attr("create_or_get")(conf);
    }
    nb::object eng = kvr::g("EngConfFactory").attr("create_or_get")(engine);
    // Only None is replaced, so an explicit 0 stays 0. The worksheet name is treated differently:
    // an empty text also gives way to the description.
    if (conf.attr("sample_size_app").is_none()) conf.attr("sample_size_app") = 5;
    if (!truthy(conf.attr("leafbook_name"))) conf.attr("leafbook_name") = conf.attr("friendly_long_desc");
    // Overrides the default pool=True of _load_from_node. A failed load raises here.
    self.attr("_load_from_node")(nb::arg("conn_conf") = conf, nb::arg("node_eng_conf") = eng,
                                 nb::arg("pool") = false);
    self.attr("alive") = true;
    self.attr("_start_heartbeat")();
    // Set after the load so that it applies to the worksheet the manager holds now; the manager is
    // read again for the same reason.
    manager(self).attr("leafbook").attr("sampling_settings").attr("run_steps_only_on_cloud") = true;
    // The data is already loaded at this point, so a Python error while composing or logging the
    // summary is reduced to a warning.
    kvr::try_except(
        [&]() {
            nb::object msg = fcat({nb::str("Completed loading "), to_str(conf.attr("friendly_long_desc")),
                                   nb::str("\nSampling: "),
                                   to_str(manager(self).attr("leafbook").attr("sampling_settings"))});
            nb::object meta = manager(self).attr("df_meta");
            nb::object key = kvr::g("APIFooter").attr("DF_DTYPE");
            // The column types are optional: with no metadata, or metadata without that key, the
            // message ends after the sampling line.
            if (!meta.is_none() && contains(meta, key))
                msg = fcat({msg, nb::str("\nColumns: "), to_str(kvr::own(meta[key]))});
            kvr::log(kvr::logger_of(self), "info", msg);
        },
        [&](nb::python_error &) {
            kvr::log(kvr::logger_of(self), "warning", "Could not parse metadata after load", true);
        });

}

}  // namespace

// get_file_path_in_caller_stack is static since it uses nothing of the handle; it can help locate
// a configuration file before a process exists.
void add_load(kvr::ClassBuilder &c) {
    c.def_static("get_file_path_in_caller_stack", "(file_name_or_sub_path: str | None) -> str",
                 get_file_path_in_caller_stack,
                 "Finds E.g., file.json or some/sub/path/file.py up in the caller stack\n\n"
                 "The path itself is tried first (against the working folder), then the folder of each caller's\n"
                 "source file, the direct caller first.");
    c.def("show_head", "(self)", show_head,
          "Prints the first few rows of the DataFrame currently managed by this process.\n\n"
          "Note: The client SDK might have limited or no data depending on previous steps and sampling configurations.");
    c.def("load", "(self, conn_conf: dict | str | ConnConf, engine='AUTO')", load_member,
          "Loads data into the process from the specified connection and engine configuration.\n\n"
          "Args:\n"
          "    conn_conf (dict | str | ConnConf): The connection: a dict, a JSON string, the path of a JSON file\n"
          "        or a ConnConf instance.\n"
          "    engine (str): The data engine, e.g. \"AUTO\", \"PANDAS\" or \"SPARK\".");
}

namespace {

// Waits for earlier work, sends the export, then waits again for the export. The worker and the
// connection are checked first, so a bad argument fails without any waiting.
auto save_member(nb::handle self, nb::handle connection_in, nb::handle timeout_min) {
    nb::object m = manager(self);
    if (m.attr("node").is_none())
        kvr::raise(PyExc_ConnectionError, "save() requires a Worker and no Worker defined.");
    // Text is decoded and must give a dict. Unlike load, there is no separate branch here for a
    // ConnConf instance.
    nb::object connection =
        dict_argument(connection_in, "Please provide a connection to save",
                      "Wrong connection. Please provide a dict, json string or path to a json file");
    nb::object conf = kvr::g("ConnConfFactory").attr("create_or_get")(connection);
    // Lets pending operations end before the export is sent. Each of the two waits gets the full
    // timeout, so the default of 600 allows up to 1200 minutes in all.
    self.attr("wait_until_done")(timeout_min);
    self.attr("_save_on_node")(nb::arg("conn_conf") = conf);
    // The export's own wait; without it save would return after sending the request, with no
    // regard to work still running.
    self.attr("wait_until_done")(timeout_min);

}

}  // namespace

void add_save(kvr::ClassBuilder &c) {
    c.def("save", "(self, connection: dict | str, timeout_min=600)", save_member,
          "Saves the current data state to another destination, defined by the given connection configuration.\n\n"
          "Args:\n"
          "    connection (dict | str): The destination connection configuration.\n"
          "    timeout_min (int): The maximum number of minutes to wait for completion.");
}

}  // namespace taskwarden
