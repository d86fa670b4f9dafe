// The job run: the job script as a supervised child process with the job's
// environment, its output copied into the rank log, its final state; the
// kill request; the coordinator's clean-up.
#include "adaptor.hpp"

#include <csignal>

namespace fanrunner {

namespace {

// The final states a kill leaves as they are.
bool is_final(nb::handle s) { return eq(s, state_member("completed")) || eq(s, state_member("failed")); }

// Sets `killed` unless the job already ended; under the adaptor lock, so it
// is decided together with the script's start and its recorded end.
void mark_killed(nb::handle self) {
    kvr::TimedLock guard(adaptor_lock(), kvr::LOCK_TIMEOUT_SEC, "the job state");
    if (!is_final(self.attr("state"))) self.attr("state") = state_member("killed");
}

// Waits up to `seconds` for the shell and every process of its group to end,
// on the module's monotonic clock and pauses (the `_monotonic` and `_sleep`
// hooks): a step of the wall clock neither delays the kill nor cuts its grace.
void wait_for_group(nb::handle proc, long pgid, double seconds) {
    double start = kvr::monotonic_hook();
    while (true) {
        if (!proc.attr("poll")().is_none() && !group_alive(pgid)) return;
        if (kvr::seconds_since(start) >= seconds) return;
        kvr::sleep_hook(0.05);
    }
}

void block_forever() {
    // A wait on an event that nothing signals: the pod is stopped from outside.
    kvr::import_attr("threading", "Event")().attr("wait")();
}

void start_measuring(nb::handle self) {
    g("Thread")(nb::arg("target") = self.attr("_measure_utilization"), nb::arg("daemon") = false).attr("start")();
}

}  // namespace

nb::object get_os_env_variables(nb::handle self) {
    nb::dict env;
    env["RANK"] = to_str(self.attr("rank"));
    env["WORLD_SIZE"] = to_str(self.attr("world_size"));
    nb::object address = self.attr("coordinator_address");
    if (!address.is_none()) env["MASTER_ADDR"] = to_str(address);
    nb::object port = self.attr("coordinator_port");
    if (!port.is_none()) env["MASTER_PORT"] = to_str(port);
    return env;
}

void stream_task_output(nb::handle, nb::handle stream, nb::handle log_function) {
    while (true) {
        nb::object line = stream.attr("readline")();
        if (!truthy(line)) break;
        log_function(line.attr("strip")());
    }
    stream.attr("close")();
}

void run(nb::handle self) {
    bool measure = truthy(self.attr("measure_utilization"));
    if (!measure) log_info(self, "Distributed job is not measuring utilization (RAM, VRAM etc.)");
    nb::object script = self.attr("get_job_script")().attr("strip")();
    nb::object killed = state_member("killed");
    if (!truthy(script)) {
        log_info(self,
                 "Distributed job does not have a script to run, which is common for interactive clusters waiting "
                 "for clients to submit jobs later.");
        {
            kvr::TimedLock guard(adaptor_lock(), kvr::LOCK_TIMEOUT_SEC, "the job state");
            if (eq(self.attr("state"), killed)) return;  // killed before it ran
            self.attr("state") = state_member("running");
        }
        if (measure) start_measuring(self);
        block_forever();
        return;
    }
    nb::object job_env = self.attr("get_os_env_variables")();
    log_debug(self, fcat({nb::str("Distributed job script:\n "), script, nb::str("\nAdditional OS env variables:\n "),
                          nb::repr(job_env)}));
    nb::dict env = kvr::new_dict(g("os").attr("environ"));
    env.update(job_env);
    bool capture = truthy(self.attr("capture_script_output"));
    nb::object proc;
    {
        // A kill that came first is not lost: the script is started only when
        // no kill was recorded, and a kill that comes later finds the process.
        kvr::TimedLock guard(adaptor_lock(), kvr::LOCK_TIMEOUT_SEC, "the job state");
        if (eq(self.attr("state"), killed)) {
            log_info(self, "Kill job request received before the job started; not starting the job script.");
            return;
        }
        self.attr("state") = state_member("running");
        if (measure) start_measuring(self);
        proc = start_shell(script, env, self.attr("job_dir"), capture);
        self.attr("job_child_process") = proc;
    }
    if (capture) {
        log_info(self, "Starting to capture job script/code output.\n\n");
        self.attr("stdout_thread") = reader_thread(self, proc.attr("stdout"), self.attr("log_stdout"));
        self.attr("stderr_thread") = reader_thread(self, proc.attr("stderr"), self.attr("log_stderr"));
        self.attr("stdout_thread").attr("start")();
        self.attr("stderr_thread").attr("start")();
    } else {
        log_info(self, "Not capturing job script/code output since capture_script_output is False.");
    }
    nb::object status = proc.attr("wait")();
    for (const char *name : {"stdout_thread", "stderr_thread"}) {
        nb::object t = self.attr(name);
        if (!t.is_none()) t.attr("join")();
    }
    if (capture) log_info(self, "\n\nFinished capturing job script/code output.");
    kvr::TimedLock guard(adaptor_lock(), kvr::LOCK_TIMEOUT_SEC, "the job state");
    if (!eq(self.attr("state"), state_member("running"))) return;  // a kill recorded first stays
    if (eq(status, nb::int_(0))) {
        self.attr("state") = state_member("completed");
    } else {
        log_error(self, fcat({nb::str("Job failed with return code: "), status}));
        self.attr("state") = state_member("failed");
    }
}

void kill_job(nb::handle self) {
    try {
        kvr::try_except(
            [&] {
                nb::object proc;
                {
                    kvr::TimedLock guard(adaptor_lock(), kvr::LOCK_TIMEOUT_SEC, "the job state");
                    proc = self.attr("job_child_process");
                    bool dead = proc.is_none() || !proc.attr("poll")().is_none();
                    if (dead)
                        log_debug(self, "Kill job request received but the job is already dead. Skipping.");
                    // Recorded before the lock is let go: a `run` that comes
                    // next does not start the script, and one whose script
                    // ends from the signal below leaves the job killed.
                    if (!is_final(self.attr("state"))) self.attr("state") = state_member("killed");
                    if (dead) return;
                }
                log_info(self, "Kill job request received, will terminate.");
                // The script leads its own process group: the request reaches
                // everything it started, not the shell alone.
                long pgid = nb::cast<long>(proc.attr("pid"));
                signal_group(pgid, SIGTERM);
                nb::object grace = defaults("KILL_JOB_GRACE_SEC");
                wait_for_group(proc, pgid, nb::cast<double>(grace));
                if (proc.attr("poll")().is_none() || group_alive(pgid)) {
                    log_info(self, fcat({nb::str("Job did not terminate gracefully in "), grace,
                                         nb::str(" seconds, forcing kill.")}));
                    signal_group(pgid, SIGKILL);
                }
            },
            [&](nb::python_error &e) {
                log_warning(self, fcat({nb::str("Could not kill distributed job child process. "), e.value()}));
            });
    } catch (...) {
        mark_killed(self);
        throw;
    }
    mark_killed(self);
}

void cleanup(nb::handle self) {
    if (!truthy(self.attr("is_coordinator"))) return;
    if (!truthy(self.attr("terminate_on_completion"))) {
        log_info(self, "Skipping to terminate job cluster since terminate_on_completion parameter is False.");
        return;
    }
    log_info(self, "Terminating job cluster since terminate_on_completion parameter is not False.");
    // The region module is reached only now (it imports this one).
    nb::object worker = kvr::import("kelvaracore.zonewarden").attr("regions").attr("get_local_worker")();
    worker.attr("terminate")(nb::arg("stop_reason") = "Job completed");
    // A refused termination is only logged by the worker handle: the job's
    // cluster would stay up while this reports it done.
    if (!truthy(worker.attr("terminating")))
        kvr::raise_obj(PyExc_SystemError,
                       fcat({nb::str("Could not terminate job cluster worker "), worker.attr("name"), nb::str(".")}));
}

}  // namespace fanrunner
