// The git command runner (output to the class logger, failures to the git
// error log in the home folder) and the credential helper script that answers
// git's credential requests from the environment of the git process.
#include "common.hpp"

namespace repokit {

namespace {

// Ten lines; 151 bytes where the line end is a line feed. It holds no secret:
// the user name and the token are read from the git process's environment.
const char *const ASK_PASS_SCRIPT =
    "#!/usr/bin/env bash\n"
    "case \"$1\" in\n"
    "  get)\n"
    "    echo \"username=$GIT_USERNAME\"\n"
    "    echo \"password=$GIT_TOKEN\"\n"
    "    ;;\n"
    "  store|erase)\n"
    "    # no-op\n"
    "    ;;\n"
    "esac\n";

const char *const ASK_PASS_FAILED = "Could not create ask-pass file for Git to avoid saving credentials. ";

// The user information of URLs ("https://user:token@host/..." gives
// "https://host/..."): git may print the URL it was given, and records and
// the error log never hold credentials.
const char *const URL_CREDENTIALS = R"(([A-Za-z][A-Za-z0-9+.\-]*://)[^\s/?#]*@)";

// Captured output as the text that is logged: decoded (undecodable bytes
// replaced), trimmed, URL credentials left out.
nb::object output_text(nb::handle data) {
    nb::object text = data.attr("decode")("utf-8", "replace").attr("strip")();
    return kvr::g("re").attr("sub")(URL_CREDENTIALS, "\\1", text);
}

// Append the texts of a failing command to ~/git_error.log; a log that cannot
// be written is reported and otherwise ignored.
void save_error_details(nb::handle logger, nb::handle out, nb::handle err) {
    // Not guarded: a home folder that cannot be found reaches the caller.
    nb::object path = kvr::os_path().attr("join")(kvr::home_folder(), "git_error.log");
    kvr::try_except(
        [&] {
            nb::object f = kvr::g("io").attr("open")(path, "a");
            kvr::AtExit closer(f, "close");
            nb::str blank("\n\n");
            if (truthy(out)) f.attr("write")(add(out, blank));
            if (truthy(err)) f.attr("write")(add(err, blank));
            f.attr("close")();
            kvr::log(logger, "info", fcat({nb::str("Error details saved to "), path}));
        },
        [&](nb::python_error &) {
            kvr::log(logger, "error", fcat({nb::str("Could not log git error to file: "), path}));
        });
}

nb::object run_command(nb::handle cmd, nb::handle working_dir) {
    nb::dict kw;
    kw["cwd"] = working_dir;
    kw["capture_output"] = true;
    kw["env"] = child_env();
    nb::object proc = kvr::run_child(kvr::g("subprocess").attr("Popen"), cmd, kw);
    bool failed = !eq(proc.attr("returncode"), nb::int_(0));
    nb::object logger = rk("logger");
    nb::object out = nb::str(""), err = nb::str("");
    nb::object raw_out = proc.attr("stdout"), raw_err = proc.attr("stderr");
    if (truthy(raw_out)) {
        out = output_text(raw_out);
        kvr::log(logger, failed ? "error" : "info", out);
    }
    if (truthy(raw_err)) {
        err = output_text(raw_err);
        if (failed) kvr::log(logger, "error", err);
        else kvr::log(logger, "info", fcat({nb::str("E>: "), err}));
    }
    if (!failed) return nb::bool_(true);
    save_error_details(logger, out, err);
    return nb::bool_(false);
}

void create_ask_pass_file() {
    nb::object path = rk("ASK_PASS_PATH");
    kvr::try_except(
        [&] {
            nb::object os = kvr::g("os");
            nb::object ospath = kvr::os_path();
            nb::object folder = ospath.attr("dirname")(path);
            if (!truthy(ospath.attr("exists")(folder))) os.attr("makedirs")(folder, nb::arg("exist_ok") = true);
            // An existing file is never rewritten, whatever it holds.
            if (truthy(ospath.attr("isfile")(path))) return;
            nb::object f = kvr::g("io").attr("open")(path, "w");
            kvr::AtExit closer(f, "close");
            f.attr("write")(ASK_PASS_SCRIPT);
            f.attr("close")();
            nb::object mode = os.attr("stat")(path).attr("st_mode");
            os.attr("chmod")(path, kvr::take(PyNumber_Or(mode.ptr(), nb::int_(0100).ptr())));
        },
        [&](nb::python_error &e) { kvr::raise_from(e, PyExc_SystemError, ASK_PASS_FAILED + text(e.value())); });
}

const char *const RUN_DOC = R"(Run one command (an argument list, no shell) in `working_dir` (default: the
current folder) and wait for it. Its output is logged; when it fails, the
output is also appended to ~/git_error.log. True when it exits with status 0.)";

const char *const ASK_PASS_DOC = R"(Put the credential helper script in place (once per user): it answers git's
credential requests with GIT_USERNAME and GIT_TOKEN from git's environment.)";

}  // namespace

nb::object child_env() {
    nb::object environ = kvr::g("os").attr("environ");
    if (contains(environ, nb::str("GIT_TERMINAL_PROMPT"))) return nb::none();
    nb::dict env = kvr::new_dict(environ);
    env["GIT_TERMINAL_PROMPT"] = "0";
    return env;
}

void add_runner(kvr::ClassBuilder &c) {
    c.def_static("_create_ask_pass_file", "() -> None", create_ask_pass_file, ASK_PASS_DOC);
    c.def_static("_run_command", "(cmd: List[str], working_dir: Optional[str] = None) -> bool", run_command,
                 RUN_DOC);
}

}  // namespace repokit
