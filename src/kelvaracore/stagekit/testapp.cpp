// A local test run of an app folder on a worker: the entry page served by the
// page server on port 8501 until the caller interrupts it.
//
// The server is started from an argument list, without a shell, so no
// character of the folder's path (a quote, a semicolon) can change the
// command. The run prefix ("<python> -m streamlit run") is still what the
// processes of an earlier test app are found by.
#include "deploy.hpp"

namespace stagekit {
namespace {

const char *const OPTIONS[] = {"--browser.gatherUsageStats", "false", "--server.headless", "true",
                               "--server.runOnSave", "true", "--server.address", "0.0.0.0",
                               "--server.port", "8501"};

nb::object test_app_logger() { return kvr::g("apps_logger"); }

// The interpreter of the worker's generative-AI environment.
nb::object museforge_python() {
    nb::object path = kvr::try_except(
        nb::handle(PyExc_FileNotFoundError),
        [&]() -> nb::object { return kvr::g("VirtualEnvHelper").attr("get_python_path")("kelvara_museforge"); },
        [&](nb::python_error &) -> nb::object { return nb::object(); });
    if (!path.is_valid() || !kvr::path_exists(path))
        kvr::raise_obj(PyExc_OSError,
                       fcat({S("Please test your code on a Kelvara AI Worker with Museforge capability. Museforge "
                               "python virtual environment ("),
                             path.is_valid() ? path : S("kelvara_museforge"), S(") is missing")}));
    return path;
}

// A server already answering on the port is ended first, or the run refused.
void make_room(nb::handle run_prefix, bool kill_existing) {
    nb::object helper = kvr::g("LocalProcessHelper");
    nb::object port = kvr::g("Baseglyphs").attr("EXT_SVC_DEFAULT_PORTS")["streamlit"];
    if (!truthy(helper.attr("test_local_http_connection")(port))) return;
    if (!kill_existing)
        kvr::raise(PyExc_RuntimeError,
                   "Test app is already running. Please shut down the running app and try again or set "
                   "kill_existing_app=True to terminate existing process.");
    kvr::log(test_app_logger(), "info",
             "A test app is already running. Will terminate existing processes since kill_existing_app=True.");
    helper.attr("kill_apps_run_with_command")(nb::arg("run_command") = run_prefix);
}

// Serves until the server ends or the caller interrupts; the child's process
// group is ended on every way out while it still runs.
void serve(nb::handle args, nb::handle folder) {
    nb::object popen = kvr::import("subprocess").attr("Popen");
    nb::object helper = kvr::g("LocalProcessHelper");
    nb::object process = nb::none();
    auto stop_if_running = [&]() {
        if (process.is_none() || !process.attr("poll")().is_none()) return;
        kvr::log(test_app_logger(), "debug", "Test app is still running. Forcefully killing the process.");
        helper.attr("kill_app_group")(process.attr("pid"));
    };
    try {
        kvr::try_except(
            nb::handle(PyExc_KeyboardInterrupt),
            [&]() {
                // Bound to this thread, which waits for it: the app ends with
                // this process, killed even.
                nb::dict kw;
                kw["cwd"] = folder;
                kw["start_new_session"] = true;
                process = kvr::start_child(popen, args, kw);
                process.attr("wait")();
            },
            [&](nb::python_error &) {
                kvr::log(test_app_logger(), "debug", "Interrupt received, stopping the test app.");
                if (process.is_none()) return;
                helper.attr("kill_app_group")(process.attr("pid"));
                process.attr("wait")();
            });
    } catch (nb::python_error &) {
        stop_if_running();  // the error stays in flight in the caught object
        throw;
    }
    stop_if_running();
    kvr::log(test_app_logger(), "info", "Test app stopped.");
}

}  // namespace

nb::object find_first_py(nb::handle directory) {
    nb::object os = kvr::g("os");
    nb::list found;
    for (nb::handle name : os.attr("listdir")(directory))
        if (truthy(name.attr("endswith")(".py"))) found.append(name);
    if (length(found) == 0)
        kvr::raise_obj(PyExc_FileNotFoundError,
                       fcat({S("No .py files found in "), directory,
                             S(". Please add a .py file, ideally named the default Home.py")}));
    nb::object entry;
    if (contains(found, S("Home.py")))
        entry = S("Home.py");
    else if (length(found) == 1)
        entry = found[0];
    else
        kvr::raise_obj(PyExc_FileNotFoundError,
                       fcat({S("More than one .py file found in the app directory: "), directory,
                             S(" and none are named Home.py Please only have one .py file for the app, or have at "
                               "least one of them named the default Home.py")}));
    return kvr::os_path().attr("join")(directory, entry);
}

void test_app(nb::handle app_dir, nb::handle kill_existing_app) {
    if (!truthy(kvr::g("basescene_glbl").attr("is_worker")))
        kvr::raise(PyExc_OSError,
                   "Test App functionality can only run on a Kelvara AI Worker. Please start a new Worker, copy your "
                   "code and test inside the Worker.");
    nb::object os = kvr::g("os");
    nb::object python = museforge_python();
    nb::object folder = truthy(app_dir) ? nb::borrow(app_dir) : os.attr("getcwd")();
    nb::object entry = kvr::g("AppDeploymentHelper").attr("_find_first_py")(folder);
    nb::object run_prefix = add(kvr::to_str(python), S(" -m streamlit run"));
    // The child starts inside the folder: the entry file is named absolutely,
    // so a relative folder is not resolved twice.
    nb::list args;
    for (const char *part : {"-m", "streamlit", "run"}) args.append(S(part));
    args.insert(0, python);
    args.append(kvr::os_path().attr("abspath")(entry));
    for (const char *option : OPTIONS) args.append(S(option));
    make_room(run_prefix, truthy(kill_existing_app));
    kvr::log(test_app_logger(), "info",
             fcat({S("Starting app: "), entry,
                   S("\nTo view the UI:\n- Right click Worker name on Kelvara Benchloom and select Museforge App.\n- "
                     "Use VS Code and click on the below url to proxy.")}));
    serve(args, folder);
}

}  // namespace stagekit
