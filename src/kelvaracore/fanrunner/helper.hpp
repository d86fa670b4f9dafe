// The job helper `FanrunnerHelper`: the bodies of its static operations, one
// file per concern, bound in class order by the registration table in
// helper.cpp. The facade `distributed` (facade.cpp) re-exports six of them.
#pragma once
#include "common.hpp"

namespace fanrunner {

// --- shared by the helper's files ------------------------------------------------
// FanrunnerHelper.<name>, read at the call: operations call each other through
// the class, as its users do.
inline nb::object helper(const char *name) { return g(KVR_S("FanrunnerHelper")).attr(name); }
// A line of the helper's logger (the class attribute `logger`).
inline void hlog(const char *level, nb::handle msg, bool exc_info = false) {
    kvr::log(helper("logger"), level, msg, exc_info);
}
inline void hlog(const char *level, const char *msg, bool exc_info = false) {
    hlog(level, kvr::from_utf8(msg), exc_info);
}
// Whether the value is missing: None or empty.
inline bool missing(nb::handle v) { return !truthy(v); }
// Raises SystemError "This code must run on a Kelvara AI worker." off a worker.
void require_worker(const char *message = "This code must run on a Kelvara AI worker.");

// The job folder and id a wait or a view works on: as given when both are,
// else the folder of the calling worker's job configuration and the context's
// job id (the given one of the two is not used). The folder is not expanded.
struct JobRef {
    nb::object dir, id;
};
JobRef resolve_job(nb::handle job_dir, nb::handle job_id);

// The coordinator's instance id as one DNS label of a service name: letters,
// digits and "-" only, else ValueError "Invalid {what}: {id!r}".
// A shared job file names it, and it goes into addresses and host files.
nb::object checked_instance_id(nb::handle instance_id, const char *what = "coordinator instance id");

// --- the adaptor factory (factory.cpp) ------------------------------------------------
nb::object load_custom_adaptor_class(nb::handle fanrunner_conf);
nb::object job_adaptor_factory(nb::handle fanrunner_conf);

// --- ports and job folder paths (job_paths.cpp) --------------------------------------
nb::object get_default_ports(nb::handle job_type);
nb::object prepare_fanrunner_config_or_get_none(nb::handle fanrunner_conf);
nb::object from_user_friendly_dir(nb::handle path);
nb::object read_coordinator_info_from_disk(nb::handle job_dir, nb::handle job_id);

// --- waits (waits.cpp) ---------------------------------------------------------------
void wait_for_start(nb::handle job_dir, nb::handle job_id, nb::handle timeout, nb::handle sleep_between_refresh,
                    nb::handle log_state);
void wait_for_running(nb::handle job_dir, nb::handle job_id, nb::handle timeout, nb::handle sleep_between_refresh);

// --- rank log viewer (log_view.cpp) ---------------------------------------------------
void view_log(nb::handle job_dir, nb::handle job_id, nb::handle rank);

// --- live view (live_view.cpp, live_view_draw.cpp) --------------------------------------
void live_view(nb::handle job_dir, nb::handle job_id, nb::handle max_rows, nb::handle sleep_between_refresh);
void live_view_loop(nb::handle job_dir, nb::handle job_id, nb::handle max_rows, nb::handle sleep_between_refresh);
// What one cycle draws from, and the peaks it keeps across cycles.
struct LiveCycle {
    nb::object pd, display, markdown, display_html;  // pandas and IPython's display functions
    nb::object records;                               // the rank state records (a list)
    nb::object job_id, job_meta_file_created, latest_modified, visible_run_dir, max_rows;
    long long total_executors = 0;
    bool terminate_on_completion = true;
    long long peak_ram_percent = 0, peak_vram_percent = 0;
};
void draw_live_cycle(LiveCycle &c);
// A file time (seconds since the epoch) as "%Y-%m-%d %H:%M:%S" in UTC.
nb::object utc_text(nb::handle epoch_seconds);

// --- cluster clients and coordinator info (clients.cpp) ----------------------------------
nb::object get_dask_worker_info(nb::handle client);
nb::object get_ray_worker_info(nb::handle client);
nb::object get_dask_client(nb::handle coordinator_instance_id, nb::handle coordinator_port, nb::handle config_dict);
nb::object get_spark_client(nb::handle coordinator_instance_id, nb::handle coordinator_port, nb::handle conn_conf,
                            nb::handle config_dict);
nb::object get_ray_client(nb::handle coordinator_instance_id, nb::handle config_dict);
nb::object get_client(nb::handle job_dir, nb::handle job_id, nb::handle conn_conf, nb::handle config_dict);
nb::object generate_coordinator_info(nb::handle job_dir, nb::handle job_id, nb::handle must_be_coordinator);
// Raises the ValueError of a job type without an interactive cluster.
[[noreturn]] void no_cluster_client(nb::handle job_type);

// --- dashboards (dashboards.cpp) -----------------------------------------------------------
nb::object get_dask_dashboard_url(nb::handle coordinator_instance_id);
nb::object get_ray_dashboard_url(nb::handle coordinator_instance_id);
nb::object get_spark_dashboard_url(nb::handle coordinator_instance_id);
nb::object open_dashboard(nb::handle job_dir, nb::handle job_id, nb::handle get_url_only);

}  // namespace fanrunner
