// The readiness protocol: the coordinator makes the run folder and publishes
// the job configuration file, each agent waits for it and records itself
// ready, the coordinator waits for every agent, and agents wait until the
// coordinator's job runs. Each `prepare` is one poll that never blocks.
#include "adaptor.hpp"

#include <kvr/files.hpp>

namespace fanrunner {

namespace {

constexpr const char *README =
    "This folder is used by Kelvara AI to store interactive distributed cluster settings and logs.\n\n"
    "It is only used if you do not explicitly set a job_dir and you can use the contents of it to troubleshoot "
    "issues while the cluster is still up and running.\n\n"
    "Unlike job_dir's that you manually set, the contents of the run directories are cleaned-up after the job is "
    "terminated. \n\n";

}  // namespace

// Returns true when the pod may start its job and false when the caller should poll again;
// conditions that waiting cannot cure are raised. Only the automatic folder is created on demand,
// while a job_dir set to another path must already exist.
nb::object prepare(nb::handle self) {
    nb::object dir = self.attr("job_dir");
    if (!kvr::path_exists(dir)) {
        if (eq(dir, g("Baseglyphs").attr("AUTO_CREATED_FANRUNNER_DIR")))
            self.attr("_prepare_my_drive_for_kvr_managed")();
        else
            kvr::raise_obj(PyExc_FileNotFoundError,
                           fcat({nb::str("Distributed job directory "), dir, nb::str(" cannot be located.")}));
    }
    if (truthy(self.attr("is_coordinator"))) return self.attr("_prepare_coordinator")();
    return self.attr("_prepare_agent")();
}

// The order carries the protocol: the configuration must be published before agents can record
// themselves ready, and their files must be read again before they are judged. The coordinator's
// own ready record comes last, so it appears only after every agent was seen ready.
bool prepare_coordinator(nb::handle self) {
    self.attr("_prepare_run_dir")();
    call_private(self, "__refresh_executors_state");
    if (!truthy(call_private(self, "__all_agents_are_ready"))) {
        log_debug(self, "Coordinator preparation waiting: agents are not ready yet.");
        return false;
    }
    // Only an unset state is initialized, so a repeated poll does not reset the state or the
    // figures.
    if (self.attr("executor").attr("state").is_none()) call_private(self, "__set_initial_executor_state");
    return true;
}

void prepare_run_dir(nb::handle self) {
    nb::object config = self.attr("_run_config_file_path");
    // The configuration file marks a finished preparation, so later polls leave here.
    if (kvr::path_exists(config)) return;
    log_debug(self, "Preparing distributed job run directory");
    nb::object run = self.attr("run_dir");
    // The configuration is written last, so a run folder without it comes from another start or
    // from a preparation that broke off. Either is refused rather than reused.
    if (kvr::path_exists(run))
        kvr::raise_obj(PyExc_SystemError,
                       fcat({nb::str("Distributed job run directory "), run,
                             nb::str(" already exists and each job must start with a fresh run directory. Please "
                                     "restart a fresh job.")}));
    log_debug(self, fcat({nb::str("Creating distributed job run dir: "), run}));
    nb::object os = g("os");
    os.attr("makedirs")(run);
    // Made before the configuration is published: agents proceed once they see that file, and log
    // records are dropped while this folder is absent.
    os.attr("makedirs")(path_join(run, defaults("EXECUTOR_LOGS_DIR")));
    // Fields that were never set explicitly are left out, so the agent's model fills them with its
    // own defaults when it loads the file.
    nb::object conf_text = field(self, "model_dump_json")(nb::arg("exclude_unset") = true);
    // Agents look only for the final name, which exists once the file is whole.
    replace_file(config, conf_text, ".temp");
}

bool prepare_agent(nb::handle self) {
    // Has to precede the refresh, whose first call loads this file and fails if it is absent.
    if (!kvr::path_exists(self.attr("_run_config_file_path"))) {
        log_debug(self, "Agent preparation waiting: job run directory is not ready yet.");
        return false;
    }
    call_private(self, "__refresh_executors_state");
    // Needs the refresh above, which supplies the executor list holding the own record. The file
    // this writes is what the coordinator waits for in its own poll.
    if (self.attr("executor").attr("state").is_none()) call_private(self, "__set_initial_executor_state");
    nb::object coordinator = self.attr("_coordinator_state");
    // Completed counts as well, since a short job may start and finish between two polls and
    // running would never be seen.
    if (eq(coordinator, state_member("running")) || eq(coordinator, state_member("completed"))) return true;
    // Raised rather than returned as false, because a failed coordinator would otherwise keep the
    // agent polling.
    if (eq(coordinator, state_member("failed")))
        kvr::raise(PyExc_SystemError, "Agent preparation failed since coordinator failed");
    log_debug(self, "Agent preparation waiting: coordinator is not running yet.");
    return false;
}

void set_initial_executor_state(nb::handle self) {
    nb::object e = self.attr("executor");
    nb::object zero = nb::int_(0);
    // Assigned directly instead of through set_state, which would write the file at once; this way
    // the state and the zeroed figures go out in the single write at the end. The utilization loop
    // treats zero as unset and overwrites it with its first sample.
    e.attr("state") = state_member("ready");
    for (const char *name : {"used_ram", "peak_ram", "total_ram"}) e.attr(name) = zero;
    e.attr("gpus") = self.attr("gpus");
    for (const char *name : {"used_vram", "peak_vram", "reserved_vram", "total_vram"}) e.attr(name) = zero;
    call_private(self, "__persist_executor_file");
}

void prepare_my_drive_for_kvr_managed(nb::handle self) {
    nb::object glyphs = g("Baseglyphs");
    // Tested first so that a missing drive gives this message and not a folder creation error.
    if (!kvr::path_exists(glyphs.attr("MY_DRIVE")))
        kvr::raise(PyExc_FileNotFoundError,
                   "You need access to Kelvara AI 'my' drives to use this type of distributed job clusters. Please "
                   "request from your admin");
    nb::object folder = glyphs.attr("AUTO_CREATED_FANRUNNER_DIR");
    // Without exist_ok, makedirs also raises when the folder is already there, so the handler
    // decides by looking for the folder and not by the error.
    kvr::try_except([&] { g("os").attr("makedirs")(folder); },
                    [&](nb::python_error &e) {
                        // Another pod of the job may have made it first.
                        if (!kvr::path_exists(folder))
                            kvr::raise_from(e, PyExc_SystemError,
                                            "Could not create " + text(folder) + " please try again later.");
                    });
    nb::object readme = path_join(folder, "readme.txt");
    // The readme is only informative, so a failed write is logged and the preparation continues.
    kvr::try_except([&] { kvr::write_file_whole(g("os"), readme, nb::str(README)); },
                    [&](nb::python_error &) { log_error(self, fcat({nb::str("Could not write to "), readme})); });
}

void validate(nb::handle self) {
    // Zero and negative sizes are refused; a single pod, size 1, passes.
    if (kvr::checked(PyObject_RichCompareBool(self.attr("world_size").ptr(), nb::int_(0).ptr(), Py_LE)) == 1)
        kvr::raise(PyExc_ValueError, "Could not calculate world size.");
}

}  // namespace fanrunner
