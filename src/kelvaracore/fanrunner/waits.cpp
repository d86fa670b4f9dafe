// Waiting for a job to start (its run folder and job configuration file
// exist) and to run (every executor's rank state file says running), by
// polling the shared run folder; progress goes to the helper's log.
#include "adaptor.hpp"
#include "helper.hpp"

namespace fanrunner {

namespace {

// The lower bound keeps the polling loops from spinning on the shared folder; both waits call this
// before they do any other work.
void check_sleep(nb::handle sleep_between_refresh) {
    kvr::check(ge(sleep_between_refresh, nb::int_(1)), "sleep_between_refresh must be >= 1");
}

// Whole seconds since `start` (a monotonic reading), truncated.
nb::object whole_seconds_since(double start) { return nb::int_((long long)kvr::seconds_since(start)); }

nb::object minus(nb::handle a, nb::handle b) { return kvr::take(PyNumber_Subtract(a.ptr(), b.ptr())); }

// The progress threshold: 10, 20, ... seconds, one message per pass at most.
struct Progress {
    // The threshold moves by 10 for each message, not to the next multiple after the current time.
    // With a pass every 4 seconds, messages come at 12 and 20; with one every 30 seconds, each
    // pass is due, while next only goes from 10 to 20 to 30.
    long long next = 10;
    bool due(nb::handle time_passed) {
        if (!ge(time_passed, nb::int_(next))) return false;
        next += 10;
        return true;
    }
};

// The names of the rank state files in the run folder, in listing order.
std::vector<nb::object> rank_state_files(nb::handle run_dir) {
    // Both the prefix and the .json ending must match, so files with another ending, even if they
    // share the prefix, are not read as states.
    nb::object prefix = defaults("EXECUTOR_STATE_FILE_PREFIX");
    // The vector holds its own references, so the names outlive the directory listing they come
    // from.
    std::vector<nb::object> names;
    for (nb::handle name : nb::object(g(KVR_S("os")).attr("listdir")(run_dir)))
        if (truthy(name.attr("startswith")(prefix)) && truthy(name.attr("endswith")(".json")))
            names.push_back(nb::borrow(name));
    return names;
}

}  // namespace

JobRef resolve_job(nb::handle job_dir, nb::handle job_id) {
    // With both values given nothing is looked up and they are returned as they are, so this path
    // needs no running job.
    if (!missing(job_dir) && !missing(job_id)) return {nb::borrow(job_dir), nb::borrow(job_id)};
    // The flag set to false lets this lookup run on workers other than the coordinator.
    nb::object info = helper("_generate_coordinator_info")(nb::arg("job_dir") = job_dir, nb::arg("job_id") = job_id,
                                                           nb::arg("if_on_a_cluster_must_be_coordinator") = false);
    // The helper returns a pair, and the configuration is its second item.
    nb::object conf = kvr::unpack(info, 2)[1];
    // The folder comes from that configuration and the id from the context, which is read after
    // the helper has run.
    return {conf.attr("job_dir"), context().attr("job_id")};
}

void wait_for_start(nb::handle job_dir, nb::handle job_id, nb::handle timeout, nb::handle sleep_between_refresh,
                    nb::handle log_state) {
    check_sleep(sleep_between_refresh);
    JobRef job = resolve_job(job_dir, job_id);
    // The folder is converted to the form used for file access; the visible form made below serves
    // only messages.
    nb::object dir = helper("from_user_friendly_dir")(job.dir);
    // The clock starts after the job is resolved, so that lookup does not use up any of the
    // timeout.
    double start = kvr::monotonic_hook();
    nb::object run_dir = path_join(path_join(dir, defaults("JOB_RUN_DIR")), job.id);
    nb::object visible_run_dir = helper("to_user_friendly_dir")(run_dir);
    nb::object job_meta_file = path_join(run_dir, defaults("JOB_CONF_FILE_NAME"));
    Progress progress;
    // The coordinator makes the run folder a moment before it publishes the
    // job configuration file: a folder without the file is a broken run
    // folder only when the next pass still finds no file (or time is up).
    bool folder_without_file = false;
    while (true) {
        // The time is read once per pass, before the files are looked at, so a pass uses one value
        // throughout. Even a timeout of 0 gets one look at the folder before it fails.
        nb::object time_passed = whole_seconds_since(start);
        if (kvr::path_exists(run_dir)) {
            if (!kvr::path_exists(job_meta_file)) {
                // The first pass that finds the folder without the file sets the flag and sleeps.
                // If the second finds the file, the wait ends well; if not, this check raises.
                // Once the timeout is reached there is no such second pass.
                if (folder_without_file || ge(time_passed, timeout))
                    kvr::check(false, text(fcat({nb::str("Invalid job run directory. "), job_meta_file,
                                                 nb::str(" is missing.")})));
                else {
                    // The continue skips the reset below, so the flag survives into the next pass.
                    folder_without_file = true;
                    kvr::sleep_hook(sleep_between_refresh);
                    continue;
                }
            }
            // wait_for_running turns this message off, as it reports its own result.
            if (truthy(log_state)) hlog("info", "Job has started.");
            return;
        }
        // A folder that has vanished takes its flag with it, so when it shows up again it gets its
        // own extra pass.
        folder_without_file = false;
        nb::object ex = fcat({visible_run_dir, nb::str(" is missing")});
        // The timeout is tested after the folder, so a job that started during the last sleep
        // still counts. The wait can overrun by up to about one sleep: a timeout of 25 with sleeps
        // of 10 looks at 0, 10, 20 and 30 seconds and fails at 30.
        if (ge(time_passed, timeout))
            kvr::raise_obj(PyExc_TimeoutError, fcat({nb::str("Distributed job cluster did not start in "), timeout,
                                                     nb::str(" seconds. "), ex}));
        // Past the timeout test the remaining time in this message is always above zero.
        if (progress.due(time_passed))
            hlog("info", fcat({nb::str("Still waiting for job in "), dir, nb::str(" with id "), job.id,
                               nb::str(" to start for "), time_passed, nb::str(" seconds. Will timeout in "),
                               minus(timeout, time_passed), nb::str(" seconds.")}));
        kvr::sleep_hook(sleep_between_refresh);
    }
}

void wait_for_running(nb::handle job_dir, nb::handle job_id, nb::handle timeout, nb::handle sleep_between_refresh) {
    check_sleep(sleep_between_refresh);
    JobRef job = resolve_job(job_dir, job_id);
    nb::object dir = helper("from_user_friendly_dir")(job.dir);
    // This clock also covers the wait for the start: if that took 40 of 60 seconds, about 20 are
    // left for the executors to run. The inner wait gets the full timeout on its own clock.
    double start = kvr::monotonic_hook();
    helper("wait_for_start")(nb::arg("job_dir") = dir, nb::arg("job_id") = job.id, nb::arg("timeout") = timeout,
                             nb::arg("sleep_between_refresh") = sleep_between_refresh, nb::arg("log_state") = false);
    nb::object run_dir = path_join(path_join(dir, defaults("JOB_RUN_DIR")), job.id);
    nb::object job_meta_file = path_join(run_dir, defaults("JOB_CONF_FILE_NAME"));
    nb::object json = g(KVR_S("json"));
    nb::object running_value = state_member("running").attr("value");
    Progress progress;
    // The configuration and the state files are read afresh on each pass, so the number of
    // executors expected and the states found are both current.
    while (true) {
        nb::object time_passed = whole_seconds_since(start);
        nb::object meta_text = kvr::read_text(job_meta_file);
        // An empty configuration file ends the wait at once, unlike an empty state file, which is
        // tried again on the next pass.
        if (!truthy(meta_text))
            kvr::raise_obj(PyExc_FileNotFoundError, fcat({job_meta_file, nb::str(" is not complete")}));
        nb::object meta = json.attr("loads")(meta_text);
        kvr::check(contains(meta, nb::str("executors")),
                   text(fcat({nb::str("executors missing in "), job_meta_file})));
        Py_ssize_t total_executors = length(meta["executors"]);
        // Without this check an empty executor list would match a running count of 0 and report
        // success.
        kvr::check(total_executors >= 1, text(fcat({nb::str("Could not locate executors in "), job_meta_file})));
        Py_ssize_t total_running = 0;
        // The folder is listed anew each time, so state files that executors add later are picked
        // up.
        for (const nb::object &name : rank_state_files(run_dir)) {
            nb::object state_text = kvr::read_text(path_join(run_dir, name));
            if (!truthy(state_text)) continue;  // being rewritten: read again next pass
            nb::object record = json.attr("loads")(state_text);
            // A record without either key raises and ends the wait; the instance id is read only
            // for that check.
            nb::object instance_id = record["instance_id"], state = record["state"];  // both required
            (void)instance_id;
            if (eq(state, running_value)) ++total_running;
        }
        nb::object running = nb::int_(total_running);
        if (total_running == total_executors) {
            hlog("info", fcat({nb::str("All "), running, nb::str(" executors of job id: "), job.id,
                               nb::str(" are running.")}));
            return;
        }
        // The text is built before the timeout test because both the error and the progress
        // message use it.
        nb::object running_status = fcat({nb::str("Only "), running, nb::str(" of "), nb::int_(total_executors),
                                          nb::str(" executors started running.")});
        // The states are counted first, so executors that came up during the last sleep still end
        // the wait well even when the time is up.
        if (ge(time_passed, timeout))
            kvr::raise_obj(PyExc_TimeoutError,
                           fcat({nb::str("Distributed job cluster did not start after "), timeout,
                                 nb::str(" seconds. "), running_status, nb::str(" You can view details in "), run_dir,
                                 nb::str(".")}));
        if (progress.due(time_passed))
            hlog("info", fcat({nb::str("Still waiting for job in "), dir, nb::str(" with id "), job.id,
                               nb::str(" to be running for "), time_passed, nb::str(" seconds. Will timeout in "),
                               minus(timeout, time_passed), nb::str(" seconds. "), running_status}));
        kvr::sleep_hook(sleep_between_refresh);
    }
}

}  // namespace fanrunner
