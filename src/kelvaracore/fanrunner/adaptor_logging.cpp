// The adaptor's logging family: each message goes to the distributed job
// logger and, unless it is a debug message, as one appended record to the
// pod's rank log; a record the rank log cannot take goes to the error file in
// the user's home folder.
#include "adaptor.hpp"

namespace fanrunner {

namespace {

constexpr const char *HOME_HEADER =
    "The below error occurred during distributed job and the run directory is not ready yet. Please view details "
    "in standard system logs.";

// The date prefix of a record: local wall-clock time (the module's `_now`
// hook), "%Y-%m-%d %H:%M:%S: ".
nb::object date_prefix() { return kvr::now_hook().attr("strftime")("%Y-%m-%d %H:%M:%S: "); }

void logger_call(nb::handle logger, const char *level, nb::handle text, nb::handle exc_info) {
    kvr::log(logger, level, text, truthy(exc_info));
}

}  // namespace

void append_text(nb::handle path, nb::handle text) {
    static kvr::Lazy builtins("builtins", nullptr);
    nb::object f = builtins.attr("open")(path, "a");
    kvr::AtExit closer(f, "close");
    f.attr("write")(text);
}

void log_error_to_home_dir(nb::handle log_text, nb::handle exc_info) {
    nb::object logger = g("FanrunnerAdaptor").attr("logger");
    logger_call(logger, "error", log_text, exc_info);
    kvr::try_except(
        [&] {
            nb::object path = path_join(kvr::os_path().attr("expanduser")("~"), defaults("HOME_DIR_ERROR_FILE"));
            nb::object record = nb::borrow(log_text);
            if (!kvr::path_exists(path)) record = add(nb::str((std::string(HOME_HEADER) + "\n\n").c_str()), record);
            append_text(path, add(add(date_prefix(), record), nb::str("\n")));
        },
        [&](nb::python_error &) { logger_call(logger, "warning", nb::str("Could not log to home dir."), Py_True); });
}

void log_to_run_dir(nb::handle self, nb::handle log_text, nb::handle append_date) {
    kvr::try_except(
        [&] {
            if (!truthy(self.attr("log_in_run_dir"))) return;
            // The coordinator makes the logs folder; until then records are dropped.
            nb::object logs = path_join(self.attr("run_dir"), defaults("EXECUTOR_LOGS_DIR"));
            if (!kvr::path_exists(logs)) return;
            nb::object path = path_join(logs, rank_file_name(self.attr("rank"), ".log"));
            nb::object record = truthy(append_date) ? add(date_prefix(), log_text) : nb::borrow(log_text);
            // One write per record, so records of different threads never mix.
            append_text(path, add(record, nb::str("\n")));
        },
        [&](nb::python_error &) {
            logger_call(kvr::logger_of(self), "warning", nb::str("Could not log to distributed job run dir."),
                        Py_True);
            self.attr("log_error_to_home_dir")(log_text);
        });
}

void adaptor_log_debug(nb::handle self, nb::handle log_text) { kvr::log(kvr::logger_of(self), "debug", log_text); }

void adaptor_log_stdout(nb::handle self, nb::handle log_text) {
    self.attr("log_info")(log_text, nb::arg("append_date") = false);
}

void adaptor_log_stderr(nb::handle self, nb::handle log_text) {
    self.attr("log_info")(add(nb::str("E>: "), log_text), nb::arg("append_date") = false);
}

void adaptor_log_info(nb::handle self, nb::handle log_text, nb::handle append_date) {
    kvr::log(kvr::logger_of(self), "info", log_text);
    self.attr("log_to_run_dir")(log_text, append_date);
}

void adaptor_log_warning(nb::handle self, nb::handle log_text, nb::handle exc_info, nb::handle append_date) {
    logger_call(kvr::logger_of(self), "warning", log_text, exc_info);
    self.attr("log_to_run_dir")(add(nb::str("WARNING: "), log_text), append_date);
}

void adaptor_log_error(nb::handle self, nb::handle log_text, nb::handle exc_info, nb::handle append_date) {
    logger_call(kvr::logger_of(self), "error", log_text, exc_info);
    self.attr("log_to_run_dir")(add(nb::str("ERROR: "), log_text), append_date);
}

}  // namespace fanrunner
