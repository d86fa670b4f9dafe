// Executor records and the run folder's job files: the pod's own record and
// state, the rank state file writer, the coordinator's configuration loaded
// by an agent, the refresh of the other ranks' states and the queries on them.
#include "adaptor.hpp"

#include <kvr/files.hpp>

namespace fanrunner {

// The writer (persist_executor_file) and the reader (refresh_executors_state) both build the name
// here, so a pod finds another rank's record only while the two pass the same suffix. Rank 3 with
// ".json" gives the prefix followed by "3.json".
nb::object rank_file_name(nb::handle rank, const char *suffix) {
    return fcat({defaults("EXECUTOR_STATE_FILE_PREFIX"), rank, nb::str(suffix)});
}

// Python stores a double-underscore member under a name carrying its class, so the plain name
// would not be found from C++. The class name here must stay the one that declares the member.
nb::object call_private(nb::handle self, const char *name) {
    return self.attr(kvr::mangle("FanrunnerAdaptor", name).c_str())();
}

void replace_file(nb::handle path, nb::handle text, const char *tmp_suffix) {
    // Nothing half-written is left behind; the old file stays as it was.
    kvr::WholeFile how;
    how.temp_suffix = tmp_suffix;
    kvr::write_file_whole(g("os"), path, text, how);
}

// An unset list reads as a new empty one on each call, so anything appended to that result is
// lost. Code that must tell unset from empty reads the field itself, as refresh_executors_state
// does.
nb::object executors(nb::handle self) {
    nb::object list = field(self, "executors");
    return list.is_none() ? nb::object(nb::list()) : list;
}

// The own record is found by instance id, not by rank. An empty or not yet loaded list ends in the
// error below, so an agent has to load the coordinator's configuration before anything that uses
// its own record.
nb::object executor(nb::handle self) {
    nb::object me = self.attr("instance_id");
    for (nb::handle e : self.attr("executors"))
        if (eq(e.attr("instance_id"), me)) return nb::borrow(e);
    kvr::raise(PyExc_SystemError, "Could not locate executor info. Is this worker part of a distributed job?");
}

// Pending is only what an unset state reads as; it is not stored. The readiness code therefore
// looks at the record's raw state to see whether the initial one was ever set.
nb::object state(nb::handle self) {
    nb::object s = self.attr("executor").attr("state");
    return s.is_none() ? state_member("pending") : s;
}

void set_state(nb::handle self, nb::handle fanrunner_state) {
    nb::object e = self.attr("executor");
    nb::object current = e.attr("state");
    // Setting the same state again writes no file. An unset state counts as different from every
    // value, pending included.
    if (!current.is_none() && eq(current, fanrunner_state)) return;
    e.attr("state") = fanrunner_state;
    // Comes after the assignment because the whole record is serialized from memory. A failed
    // write is logged there and not raised, so the new state stays in memory either way.
    call_private(self, "__persist_executor_file");
}

nb::object gpus(nb::handle) { return context().attr("gpu_count"); }

void persist_executor_file(nb::handle self) {
    nb::object path = nb::str("");
    kvr::try_except(
        [&] {
            // One persist at a time, each writing the record as it is when its
            // turn comes, so a sampler's write never puts back an older state.
            kvr::TimedLock guard(adaptor_lock(), kvr::LOCK_TIMEOUT_SEC, "the rank state file");
            nb::object record = self.attr("executor").attr("model_dump_json")(nb::arg("exclude_none") = true);
            log_debug(self, fcat({nb::str("Persisting executor: "), record}));
            nb::object run = self.attr("run_dir");
            if (!kvr::path_exists(run))
                kvr::raise_obj(PyExc_FileNotFoundError,
                               fcat({nb::str("Dist job run dir "), run, nb::str(" does not exist")}));
            path = path_join(run, rank_file_name(self.attr("rank"), ".json"));
            // Readers (other pods) see the previous record or this one whole,
            // never a truncated file.
            replace_file(path, record, ".tmp");
        },
        [&](nb::python_error &e) {
            nb::object msg = fcat({nb::str("Could not persist executor state file "), path, nb::str(" '"), e.value(),
                                   nb::str("'.")});
            nb::object auto_dir = g("Baseglyphs").attr("AUTO_CREATED_FANRUNNER_DIR");
            // The folder decides only the log level. In both cases the error ends here and the
            // caller carries on with a record that other pods have not seen.
            if (truthy(path.attr("startswith")(auto_dir)))
                log_info(self, fcat({msg, nb::str(" Note: This is common for temporary run folders in "), auto_dir}));
            else
                log_error(self, msg);
        });
}

// Replaces the agent's whole configuration object, executor list included, with the coordinator's.
// The file must already exist, which prepare_agent tests before it gets here.
void load_coordinator_fanrunner_conf(nb::handle self) {
    nb::object path = self.attr("_run_config_file_path");
    kvr::check(kvr::path_exists(path));
    nb::object conf_text = kvr::read_text(path);
    self.attr("fanrunner_conf") = g("FanrunnerConfig").attr("model_validate_json")(conf_text);
}

void refresh_executors_state(nb::handle self) {
    // Reads the raw field, since the executors property would turn unset into an empty list. An
    // agent loads the configuration on its first refresh only; later ones find the list set.
    if (field(self, "executors").is_none()) {
        if (truthy(self.attr("is_coordinator")))
            kvr::check(false, "Coordinator must have executors state known at start.");
        else
            call_private(self, "__load_coordinator_fanrunner_conf");
    }
    kvr::check(!field(self, "executors").is_none(), "Agent could not load distributed job config from coordinator");
    Py_ssize_t n = length(field(self, "executors"));
    nb::object my_rank = self.attr("rank");
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object list = field(self, "executors");
        nb::object e = list[i];
        if (eq(e.attr("rank"), my_rank)) continue;  // a pod never reads its own file
        nb::object path = path_join(self.attr("run_dir"), rank_file_name(e.attr("rank"), ".json"));
        // A rank that has not written its file yet keeps the record already in the list.
        if (!kvr::path_exists(path)) continue;
        kvr::try_except(
            [&] {
                nb::object record = kvr::read_text(path);
                // The new record takes the old one's place in the list, so a reference taken
                // before the refresh still shows the old state. Empty text is skipped.
                if (truthy(record)) list[i] = g("FanrunnerExecutor").attr("model_validate_json")(record);
            },
            [&](nb::python_error &err) {
                // One unreadable file costs only that rank's update; the loop goes on to the next
                // rank.
                log_warning(self, fcat({nb::str("Could not read "), path, nb::str(". "), err.value()}));
            });
    }
}

// Judges the records as last refreshed. Only the exact ready state counts: with rank 1 ready and
// rank 2 unset the answer is false. A job with no rank but 0 passes at once.
bool all_agents_are_ready(nb::handle self) {
    nb::object ready = state_member("ready");
    for (nb::handle e : self.attr("executors")) {
        if (eq(e.attr("rank"), nb::int_(0))) continue;
        nb::object s = e.attr("state");
        if (s.is_none() || !eq(s, ready)) return false;
    }
    return true;
}

nb::object coordinator_state(nb::handle self) {
    for (nb::handle e : self.attr("executors")) {
        if (!eq(e.attr("rank"), nb::int_(0))) continue;
        nb::object s = e.attr("state");
        return s.is_none() ? state_member("pending") : s;
    }
    return state_member("pending");
}

bool coordinator_is_running(nb::handle self) {
    nb::object running = state_member("running");
    for (nb::handle e : self.attr("executors")) {
        if (!eq(e.attr("rank"), nb::int_(0))) continue;
        nb::object s = e.attr("state");
        if (!s.is_none() && eq(s, running)) return true;
    }
    return false;
}

}  // namespace fanrunner
