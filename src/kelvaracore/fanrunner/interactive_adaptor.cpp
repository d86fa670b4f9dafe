// InteractiveClusterAdaptor: the base of the kinds whose job is a long-running
// cluster (Spark, Dask, Ray). It starts the framework's coordinator and agent
// processes, copies their output into the rank log, and waits on the
// coordinator until enough agents have joined.
#include "adaptor.hpp"
#include "kinds.hpp"

namespace fanrunner {

namespace {

// Shared body of the placeholders below. They raise when they are read or called, so a subclass
// that forgets one learns of it only on that use.
[[noreturn]] void must_implement() {
    kvr::raise(PyExc_NotImplementedError, "Child class must implement this property");
}

// The keyword arguments go unchanged to the base initialiser, which runs first. The six fields
// then start as None, and `run_cluster_process` relies on that: a process field of None means the
// role was not started, and a thread field of None means there is nothing to join.
void interactive_init(nb::handle self, nb::handle fanrunner_conf, nb::handle kwargs) {
    nb::object init = super_of("InteractiveClusterAdaptor", self).attr("__init__");
    kvr::take(PyObject_Call(init.ptr(), nb::make_tuple(fanrunner_conf).ptr(), kwargs.ptr()));
    for (const char *name : {"cluster_coordinator_process", "cluster_coordinator_stdout_thread",
                             "cluster_coordinator_stderr_thread", "cluster_agent_process",
                             "cluster_agent_stdout_thread", "cluster_agent_stderr_thread"})
        self.attr(name) = nb::none();
}

// An empty or None `py_file` gives None rather than the bare job folder. Whether the script exists
// is not checked here.
nb::object interactive_py_file_path(nb::handle self) {
    nb::object name = self.attr("py_file");
    if (!truthy(name)) return nb::none();
    return path_join(self.attr("job_dir"), name);
}

// Only the coordinator gets a command, so the script runs once per cluster and not once per node.
// With `python_path` "python3", `job_dir` "/jobs/a" and `py_file` "main.py" it is python3
// /jobs/a/main.py. Each part is quoted on its own, which leaves the space between them as the
// separator.
nb::object interactive_get_job_script(nb::handle self) {
    if (!truthy(self.attr("is_coordinator"))) return nb::str("");
    nb::object path = self.attr("py_file_path");
    if (!truthy(path)) return nb::str("");
    return fcat({quote(self.attr("python_path")), nb::str(" "), quote(path)});
}

// Only None falls back to the default; a configured 0 is kept, because the test is for None and
// not for truth.
nb::object interactive_sleep_between_retries(nb::handle self) {
    nb::object v = field(self, "sleep_between_retries");
    return v.is_none() ? defaults("sleep_between_retries_for_interactive") : v;
}

// As with the pause, a configured 0 is kept and means no fallback to the interactive default.
nb::object interactive_retries(nb::handle self) {
    nb::object v = field(self, "retries");
    return v.is_none() ? defaults("retries_for_interactive") : v;
}

nb::object interactive_world_size(nb::handle self) {
    // Read through the parent class, since `self.world_size` would resolve to this property again
    // and recurse.
    nb::object size = super_of("InteractiveClusterAdaptor", self).attr("world_size");
    if (truthy(self.attr("coordinator_is_worker"))) return size;
    // Checked before the subtraction so that the result is at least 1. With a coordinator that is
    // not a worker, 4 nodes give 3 and 2 give 1, while 1 node is refused; a size of 0 would let
    // the wait for agents succeed with nobody joined.
    kvr::check(kvr::checked(PyObject_RichCompareBool(size.ptr(), nb::int_(1).ptr(), Py_GT)) == 1,
               "For a job cluster with only 1 node, coordinator must also be a worker.");
    return kvr::take(PyNumber_Subtract(size.ptr(), nb::int_(1).ptr()));
}

nb::object abstract_command(nb::handle) { must_implement(); }
nb::object abstract_count(nb::handle, nb::handle) { must_implement(); }

// The fields, texts and command of one cluster role.
struct Role {
    // These are attribute names, looked up on the adaptor at run time, not values. They must match
    // the fields set in `interactive_init` and the properties registered in
    // `add_interactive_adaptor`.
    const char *process, *stdout_thread, *stderr_thread, *command;
    const char *already, *start, *command_prefix, *capture_on, *capture_off, *finished;
};

// The initialisers are matched to the fields by position, and all are plain strings, so a swapped
// pair would still compile.
const Role COORDINATOR{"cluster_coordinator_process",
                       "cluster_coordinator_stdout_thread",
                       "cluster_coordinator_stderr_thread",
                       "_run_cluster_coordinator_command",
                       "Cluster coordinator already running, skipping to run.",
                       "Starting cluster coordinator.",
                       "Coordinator command: ",
                       "Starting to capture cluster coordinator output.\n\n",
                       "Not capturing cluster coordinator output since capture_script_output is False.",
                       "\n\nFinished capturing cluster coordinator output."};

// Its fields are separate from the coordinator's, so one adaptor can run both roles and the
// already-running test of one does not hold back the other.
const Role AGENT{"cluster_agent_process",
                 "cluster_agent_stdout_thread",
                 "cluster_agent_stderr_thread",
                 "_run_cluster_agent_command",
                 "Cluster agent already running, skipping to run.",
                 "Starting cluster agent.",
                 "Agent command: ",
                 "Starting to capture cluster agent output.\n\n",
                 "Not capturing cluster agent output since capture_script_output is False.",
                 "\n\nFinished capturing cluster agent output."};

// Starts the role's command once and blocks until it ends; its exit status.
nb::object run_cluster_process(nb::handle self, const Role &role) {
    // The field is not cleared when the process ends, so a later call also returns 0 here,
    // whatever status the first run had.
    if (!self.attr(role.process).is_none()) {
        log_info(self, role.already);
        return nb::int_(0);
    }
    // Read once, so the logged command is the one that is started. A role without a command raises
    // here, before any process exists.
    nb::object command = self.attr(role.command);
    log_info(self, role.start);
    log_debug(self, fcat({nb::str(role.command_prefix), command}));
    bool capture = truthy(self.attr("capture_script_output"));
    // A group of its own, so the pod can end the framework's processes whole.
    nb::object proc = start_shell(command, nb::none(), nb::none(), capture);
    // Stored before the blocking wait, so that other code can see the running process and a second
    // call meanwhile is skipped.
    self.attr(role.process) = proc;
    if (capture) {
        log_info(self, role.capture_on);
        // Each stream has its own thread, because a child that fills one pipe while only the other
        // is being read would block and never end.
        self.attr(role.stdout_thread) = reader_thread(self, proc.attr("stdout"), self.attr("log_stdout"));
        self.attr(role.stderr_thread) = reader_thread(self, proc.attr("stderr"), self.attr("log_stderr"));
        self.attr(role.stdout_thread).attr("start")();
        self.attr(role.stderr_thread).attr("start")();
    } else {
        log_info(self, role.capture_off);
    }
    nb::object status = proc.attr("wait")();
    // Joined after the process ends, so the remaining output is handled before the finishing line
    // is logged. Without capture both fields are still None and are skipped.
    for (const char *name : {role.stdout_thread, role.stderr_thread}) {
        nb::object t = self.attr(name);
        if (!t.is_none()) t.attr("join")();
    }
    if (capture) log_info(self, role.finished);
    return status;
}

nb::object interactive_run_cluster_coordinator(nb::handle self) { return run_cluster_process(self, COORDINATOR); }
nb::object interactive_run_cluster_agent(nb::handle self) { return run_cluster_process(self, AGENT); }

// A framework client the wait made is closed when the wait ends.
void close_client(nb::handle client) {
    // A module can stand in as the client; it is not a connection, so it is left alone even if it
    // has a `close`.
    if (client.is_none() || PyModule_Check(client.ptr()) || !kvr::has_attr(client, "close")) return;
    kvr::call_quietly(client, "close");
}

// Polls about once a second, handing the client from one count to the next so it can be reused.
// The time limits are tested at the start of a round, so a slow count can carry the wait past 120
// seconds.
void interactive_wait_for_agents_to_join(nb::handle self) {
    constexpr double TIMEOUT_WARNING = 15, TIMEOUT = 120;
    // An integer, so the messages show 120 and not 120.0.
    nb::object timeout = nb::int_((long)TIMEOUT);
    nb::object client = nb::none();
    double start = kvr::monotonic_hook();
    // The last successful count; it stays 0 in the messages if no count has succeeded.
    nb::object current = nb::int_(0);
    bool warned = false;
    try {
        while (true) {
            double seconds = kvr::seconds_since(start);
            nb::float_ passed(seconds);
            if (!warned && seconds > TIMEOUT_WARNING) {
                log_warning(self, fcat({nb::str("Only "), current, nb::str(" workers out of "), self.attr("world_size"),
                                        nb::str(" was able to join the cluster for the past "), passed,
                                        nb::str(" seconds. Will time out in "), timeout, nb::str(" seconds.")}));
                warned = true;
            }
            // Raised inside the outer try, so the client is still closed on a timeout.
            if (seconds > TIMEOUT)
                kvr::raise_obj(PyExc_TimeoutError,
                               fcat({nb::str("Only "), current, nb::str(" workers out of "), self.attr("world_size"),
                                     nb::str(" was able to join the cluster after waiting "), timeout,
                                     nb::str(" seconds.")}));
            bool counted = false;
            // A failed count is expected while the cluster is coming up, so the error is dropped
            // and the round repeated. Client and count keep their earlier values if the call
            // itself fails.
            kvr::try_except(
                [&] {
                    std::vector<nb::object> got =
                        kvr::unpack(self.attr("_get_active_agent_count")(nb::arg("client") = client), 2);
                    // The old client is closed only when a different object came back; closing the
                    // same one would break the next count. In the first round it is None, which
                    // `close_client` ignores.
                    if (!got[0].is(client)) close_client(client);
                    client = got[0];
                    current = got[1];
                    counted = true;
                },
                [&](nb::python_error &) {});
            // Skips the comparison, so an old count is not judged again. The flag is needed
            // because the lambda cannot continue the loop itself.
            if (!counted) {
                kvr::sleep_hook(1);
                continue;
            }
            // Extra agents also end the wait. For a world size of 3, counts of 0, 2 and 3 mean two
            // pauses and then an exit without a third.
            if (kvr::checked(PyObject_RichCompareBool(current.ptr(), self.attr("world_size").ptr(), Py_GE)) == 1) break;
            kvr::sleep_hook(1);
        }
    } catch (...) {
        // Covers errors raised outside the guarded count too, such as a refused `world_size`, and
        // passes them on unchanged.
        close_client(client);
        throw;
    }
    close_client(client);
    log_info(self, fcat({nb::str("All "), self.attr("world_size"), nb::str(" workers are connected to the cluster.")}));
}

}  // namespace

// Both base classes are looked up by name while building, so `FanrunnerAdaptor` must be made
// before this runs.
nb::object add_interactive_adaptor(kvr::Module &mod) {
    kvr::ClassBuilder c(mod, "InteractiveClusterAdaptor", nb::make_tuple(g("FanrunnerAdaptor"), g("ABC")));
    c.doc("Abstract class to handle job types where the job can be a long running cluster where jobs are\n"
          "    dispatched separately. E.g. Spark, DASK");
    c.def("__init__", "(self, fanrunner_conf: FanrunnerConfig, **kwargs)", interactive_init,
          "The base adaptor, then no cluster process yet.");
    c.def_property("py_file_path", interactive_py_file_path, "The configured script in the job folder, or None.",
                   "str | None", false);
    c.def("get_job_script", "(self) -> str", interactive_get_job_script,
          "The coordinator's script when one is configured, else empty (the pod stays up).");
    c.def_property("sleep_between_retries", interactive_sleep_between_retries,
                   "Seconds between retries (5 when none is configured).", "int", false);
    c.def_property("retries", interactive_retries, "Retries (10 when none is configured).", "int", false);
    c.def_property("world_size", interactive_world_size,
                   "The executors that work in the cluster: the coordinator only when it is a worker.", "int", false);
    c.def_property("_run_cluster_coordinator_command", abstract_command,
                   "The shell command line of the cluster coordinator.", "str", false);
    c.def_property("_run_cluster_agent_command", abstract_command, "The shell command line of a cluster agent.",
                   "str", false);
    c.def_property("_sleep_between_commands_if_coordinator_is_also_agent", [](nb::handle) { return 3; },
                   "Seconds between the coordinator and the agent command on a coordinator that works too.", "int",
                   false);
    c.def_property("_coordinator_needs_agent_command_if_also_an_agent", [](nb::handle) { return true; },
                   "Whether a coordinator that works too runs the agent command as well.", "bool", false);
    // The wait passes `client` by keyword, so an override must keep that parameter name and return
    // exactly two values, client first.
    c.def("_get_active_agent_count", "(self, client: object | None) -> tuple[object | None, int]", abstract_count,
          "The framework client (made when None) and the number of agents that joined.");
    c.def_property("start_cluster_before_job", [](nb::handle) { return true; },
                   "Whether the cluster is started before the job (true).", "bool", false);
    c.def("run_cluster_coordinator", "(self) -> int", interactive_run_cluster_coordinator,
          "Starts the coordinator command once and waits for its end; its exit status.");
    c.def("run_cluster_agent", "(self) -> int", interactive_run_cluster_agent,
          "Starts the agent command once and waits for its end; its exit status.");
    c.def("wait_for_agents_to_join", "(self)", interactive_wait_for_agents_to_join,
          "Wait for all agents to join the cluster.");
    return c.finish();
}

}  // namespace fanrunner
