// FanrunnerDefaults: the constants of distributed jobs.
#include "kinds.hpp"

namespace fanrunner {

// Publishes the shared constants of distributed jobs as class attributes, read by name without an
// instance. A changed value reaches every reader: the Dask adaptor, for example, adds its
// dashboard option when DASK_WEB_UI_PORT is among the job's additional ports, and passes that same
// number to the scheduler. Retry counts and sleeps have separate, larger values for interactive
// jobs.
nb::object add_defaults(kvr::Module &mod) {
    kvr::ClassBuilder c(mod, "FanrunnerDefaults");
    c.attr("JOB_RUN_DIR", nb::str("run"));
    c.attr("JOB_CONF_FILE_NAME", nb::str("kvr_fanrunner.json"));
    c.attr("EXECUTOR_LOGS_DIR", nb::str("logs"));
    c.attr("HOME_DIR_ERROR_FILE", nb::str("distributed_job_error.log"));
    c.attr("EXECUTOR_STATE_FILE_PREFIX", nb::str("rank_"));
    c.attr("KILL_JOB_GRACE_SEC", nb::int_(2));
    c.attr("job_start_timeout_seconds", nb::int_(600));
    c.attr("retries", nb::int_(3));
    c.attr("retries_for_interactive", nb::int_(10));
    c.attr("sleep_between_retries", nb::int_(1));
    c.attr("sleep_between_retries_for_interactive", nb::int_(5));
    c.attr("log_in_run_dir", nb::bool_(true));
    c.attr("measure_utilization_interval", nb::int_(3));
    c.attr("SPARK_WEB_UI_PORT", nb::int_(4040));
    c.attr("DASK_WEB_UI_PORT", nb::int_(8787));
    c.attr("RAY_DASHBOARD_PORT", nb::int_(8265));
    c.attr("RAY_CLIENT_SERVER_PORT", nb::int_(10001));
    return c.finish();
}

}  // namespace fanrunner
