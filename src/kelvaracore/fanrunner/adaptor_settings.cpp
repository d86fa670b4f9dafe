// The adaptor base: construction from the pod's run-time context, the
// settings that fall back to the job constants, folder paths, the pod's
// identity and role, and the hooks whose base answers are fixed.
#include "adaptor.hpp"
#include "helper.hpp"

#include <kvr/addresses.hpp>

namespace fanrunner {

namespace {

// The name is read from the instance's own type, so a failed check in adaptor_init names the
// concrete kind and not the base.
std::string class_name(nb::handle self) { return text(self.type().attr("__name__")); }

// The configured value of `name` when it is set (not None), else the default.
nb::object setting(nb::handle self, const char *name, nb::handle dflt) {
    // Only None counts as unset: a configured 0, False or empty string is kept, so retries = 0
    // stays 0. Callers evaluate the default before this call, so the constant is looked up even
    // when the configured value wins.
    nb::object v = field(self, name);
    return v.is_none() ? nb::borrow(dflt) : v;
}

// Joins prefix and id without checking the id, so "i-0ab" gives "kvr-svc-wn-i-0ab";
// check_service_ids is the step that refuses a malformed one.
nb::object service_name(nb::handle instance_id) { return fcat({nb::str(SERVICE_PREFIX), instance_id}); }

}  // namespace

void adaptor_init(nb::handle self, nb::handle fanrunner_conf, nb::handle) {
    self.attr("fanrunner_conf") = fanrunner_conf;
    // The job id is tested for truth, so an empty id is refused like None.
    nb::object job_id = context().attr("job_id");
    kvr::check(truthy(job_id), class_name(self) + " class cannot be instantiated if no job id defined.");
    self.attr("job_id") = job_id;
    nb::object rank = context().attr("job_rank");
    // Rank is tested against None only: 0 is the coordinator's rank and is false in a truth test,
    // so a truth test here would lock the coordinator out.
    kvr::check(!rank.is_none(), class_name(self) + " class cannot be instantiated if no job rank defined.");
    self.attr("rank") = rank;
    // These must exist as None before any run: kill_job reads a None process as a job that is
    // already dead, and run joins just the threads that are not None, which covers a job without
    // output capture.
    self.attr("job_child_process") = nb::none();
    self.attr("stdout_thread") = nb::none();
    self.attr("stderr_thread") = nb::none();
    self.attr("agents_awaited") = false;
}

// --- settings -------------------------------------------------------------------

nb::object job_start_timeout_seconds(nb::handle self) {
    return setting(self, "job_start_timeout_seconds", defaults("job_start_timeout_seconds"));
}
nb::object retries(nb::handle self) { return setting(self, "retries", defaults("retries")); }
nb::object sleep_between_retries(nb::handle self) {
    return setting(self, "sleep_between_retries", defaults("sleep_between_retries"));
}
nb::object log_in_run_dir(nb::handle self) { return setting(self, "log_in_run_dir", defaults("log_in_run_dir")); }

nb::object measure_utilization(nb::handle self) {
    // An explicit setting wins, False included. Left unset, measuring is on just for a job whose
    // py_file is a non-empty string, so a None py_file turns it off.
    nb::object v = field(self, "measure_utilization");
    if (!v.is_none()) return v;
    nb::object py = field(self, "py_file");
    return nb::bool_(PyUnicode_Check(py.ptr()) && length(py) > 0);
}

nb::object measure_utilization_interval(nb::handle self) {
    nb::object v = field(self, "measure_utilization_interval");
    if (v.is_none()) return defaults("measure_utilization_interval");
    // Python does the comparison, so a value it cannot order against 1 raises instead of passing.
    // 0 and 0.5 are refused and 1 is accepted. The default above is returned without this check.
    kvr::check(kvr::checked(PyObject_RichCompareBool(v.ptr(), nb::int_(1).ptr(), Py_LT)) == 0,
               "measure_utilization_interval must be >= 1");
    return v;
}

nb::object py_venv_name(nb::handle self) { return field(self, "py_venv_name"); }
nb::object py_file(nb::handle self) { return field(self, "py_file"); }
nb::object coordinator_port(nb::handle self) { return field(self, "coordinator_port"); }
nb::object job_type(nb::handle self) { return field(self, "job_type"); }
nb::object capture_script_output(nb::handle self) { return setting(self, "capture_script_output", Py_True); }
nb::object terminate_on_completion(nb::handle self) { return setting(self, "terminate_on_completion", Py_True); }

bool coordinator_is_worker(nb::handle self) {
    // Only a configured false turns it off.
    nb::object v = field(self, "coordinator_is_worker");
    // Unset means on, and so does a value that merely is empty, since the test is equality with
    // False and not truth.
    return v.is_none() || !eq(v, nb::bool_(false));
}

// --- paths ------------------------------------------------------------------------

nb::object job_dir(nb::handle self) {
    // The tilde is expanded here, so run_dir and the working directory of the job script, which
    // both read job_dir through the instance, get the expanded path.
    nb::object dir = field(self, "job_dir");
    kvr::check(truthy(dir), "Distributed job config job_dir param is not set.");
    return kvr::expand_leading_tilde(dir);
}

nb::object run_dir(nb::handle self) {
    // The path holds the job id but no rank, so ranks with the same job_dir and job id resolve to
    // the same run folder.
    return path_join(self.attr("job_dir"), defaults("JOB_RUN_DIR"), self.attr("job_id"));
}

nb::object run_config_file_path(nb::handle self) {
    return path_join(self.attr("run_dir"), defaults("JOB_CONF_FILE_NAME"));
}

nb::object python_path(nb::handle self) {
    return g("VirtualEnvHelper").attr("get_python_path")(self.attr("py_venv_name"));
}

// --- identity ----------------------------------------------------------------------

nb::object instance_id(nb::handle) { return context().attr("k8s_worker_node_instance_id"); }

// Counted from the executors list at each read; run hands it to the script as WORLD_SIZE.
nb::object world_size(nb::handle self) { return nb::int_(length(self.attr("executors"))); }

nb::object coordinator_instance_id(nb::handle self) {
    // The coordinator is found by rank and not by its place in the list; the first executor with
    // rank 0 wins. Without one the result is None, coordinator_address is then None too, and
    // get_os_env_variables leaves MASTER_ADDR out.
    for (nb::handle e : self.attr("executors"))
        if (eq(e.attr("rank"), nb::int_(0))) return e.attr("instance_id");
    return nb::none();
}

nb::object coordinator_address(nb::handle self) {
    nb::object id = self.attr("coordinator_instance_id");
    if (!truthy(id)) return nb::none();
    return service_name(id);
}

nb::object host_address(nb::handle self) { return service_name(self.attr("instance_id")); }

// Extends the short service name of host_address with the namespace and the cluster's service
// domain.
nb::object host_address_fqdn(nb::handle self) {
    return fcat({nb::str(SERVICE_PREFIX), self.attr("instance_id"), nb::str("."), context().attr("k8s_namespace"),
                 nb::str(kvr::CLUSTER_SERVICE_DOMAIN)});
}

void check_service_ids(nb::handle self) {
    // Each id is checked only when set, and the coordinator's goes first, so its error is the one
    // raised when both are malformed.
    nb::object coordinator = self.attr("coordinator_instance_id");
    if (truthy(coordinator)) checked_instance_id(coordinator, "coordinator instance id");
    nb::object own = self.attr("instance_id");
    if (truthy(own)) checked_instance_id(own, "executor instance id");
}

bool is_coordinator(nb::handle self) { return eq(self.attr("rank"), nb::int_(0)); }
// Asks the instance for is_coordinator instead of comparing the rank again, so a kind that
// overrides that answer changes both roles together and they stay opposites.
bool is_agent(nb::handle self) { return !truthy(self.attr("is_coordinator")); }

// --- hooks -------------------------------------------------------------------------

nb::object get_job_script(nb::handle) {
    kvr::raise(PyExc_NotImplementedError,
               "Job start shell script for the distributed job is not implemented. Please implement "
               "get_job_script() function, or inherit from a child FanrunnerAdaptor class e.g. PythonAdaptor.");
}

// This False is what makes the base cluster calls below warn and do nothing; a kind that answers
// True must supply those calls itself, or they raise.
bool start_cluster_before_job(nb::handle) { return false; }
bool coordinator_needs_agent_command(nb::handle) { return true; }

namespace {
// A cluster call on a kind without a cluster: ignored with a warning; on a
// kind that claims one without giving the call, an error.
void cluster_call_ignored(nb::handle self, const char *method) {
    // The error comes before the warning, so a kind that claims a cluster stops here and its
    // caller never receives the placeholder 0 of the two run calls.
    if (truthy(self.attr("start_cluster_before_job")))
        kvr::raise(PyExc_NotImplementedError,
                   "You must implement this method if requires_a_running_cluster = True. This is usually needed "
                   "for interactive cluster types such as Spark, Dask, Ray.");
    log_warning(self, (std::string(method) +
                       " method is called but this is not a job type that requires that? "
                       "(requires_a_running_cluster = False) Call will be ignored.")
                          .c_str());
}
}  // namespace

nb::object run_cluster_coordinator(nb::handle self) {
    cluster_call_ignored(self, "run_cluster_coordinator");
    return nb::int_(0);
}
nb::object run_cluster_agent(nb::handle self) {
    cluster_call_ignored(self, "run_cluster_agent");
    return nb::int_(0);
}
void wait_for_agents_to_join(nb::handle self) { cluster_call_ignored(self, "wait_for_agents_to_join"); }

}  // namespace fanrunner
