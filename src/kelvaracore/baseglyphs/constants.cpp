// The package constants (Baseglyphs) and the documentation links (KVRDocsPageUrl).
#include "constants.hpp"
#include "common.hpp"
#include "model_types.hpp"

namespace baseglyphs {

// Computes the values once, when the module is set up. Paths under the home folder and the result
// of the file check therefore stay fixed for the process, even if the environment changes later.
void add_constants(kvr::Module &m) {
    nb::object os_path = kvr::os_path();
    nb::object join = os_path.attr("join");
    nb::object exists = os_path.attr("exists");
    nb::object Path = kvr::import_attr("pathlib", "Path");
    // Each home-folder constant asks for the home folder anew, so a failure to
    // find one fails the import, as it must.
    auto home = [&]() { return Path.attr("home")(); };

    kvr::ClassBuilder c(m, "Baseglyphs");
    c.doc(nullptr);

    // Version, folders and files
    c.attr("CORE_VERSION", nb::str("25.5.0"));
    c.attr("BUILD_DATE", nb::str("2025-04-27 21:42"));
    // Held in a local so that the constant and the paths built from it agree. With a home of
    // /home/user, CONFIG_PATH is /home/user/.kelvara and TEMP_FOLDER is /home/user/.kelvara/temp.
    nb::str config_dir(".kelvara");
    c.attr("CONFIG_DIR", config_dir);
    // Path.home() returns a Path object, but os.path.join gives back a plain str, so the constant
    // is text like the others.
    c.attr("CONFIG_PATH", join(home(), config_dir));
    // No leading dot: this is a different folder from the configuration folder, and the autosave
    // and sync folders below hang from it.
    nb::object working_dir = join(home(), "kelvara");
    c.attr("WORKING_DIR", working_dir);
    // A fixed path on the node, not the home folder of whoever runs this code. The two differ when
    // the package is imported on another machine.
    nb::str node_home("/home/ubuntu");
    c.attr("NODE_HOME_PATH", node_home);
    // Looks for /home/ubuntu/.kelvara/kelvaranode at this moment only. A marker created afterwards
    // is not noticed until the module is loaded again in a new process.
    c.attr("IS_SKYBERTH", nb::bool_(truthy(exists(add(node_home, nb::str("/.kelvara/kelvaranode"))))));
    c.attr("SYNC_IGNORED_FILE_TYPES", strings({".DS_Store", ".pyc", ".so"}));
    c.attr("SYNC_IGNORE_UNIX_HIDDEN_FILES", nb::bool_(true));
    // The tilde is stored as it stands. Whoever opens this path must expand it first, since
    // Python's file functions do not; the same goes for EXCEL_CACHE_ON_NODE.
    c.attr("NODE_MODEL_CACHE_PATH", nb::str("~/model_cache"));
    c.attr("API_AUTO_COMPRESS_SIZE", nb::int_(10240));
    c.attr("API_MAX_MESSAGE_FOOTER_LEN", nb::int_(50000));
    c.attr("API_DEFAULT_TIMEOUT_SEC", nb::int_(7200));
    c.attr("DATA_PROFILE_DIR", nb::str("data_profiles"));
    c.attr("APP_FILE_TYPE", nb::str(".kvr"));
    c.attr("TEMP_FOLDER", join(to_str(home()), config_dir, "temp"));
    c.attr("TASKS_PATH", join(to_str(home()), config_dir, "tasks"));
    c.attr("AUTOSAVE_PATH", join(working_dir, "autosave"));
    // Joined with a literal slash because the path belongs to the node; os.path.join would use the
    // separator of the local system, as it does for the local sync folders next to it.
    c.attr("UPLOAD_FOLDER_IN_NODE", add(node_home, nb::str("/kelvara/upload")));
    c.attr("SYNC_DOWNLOAD_FOLDER_IN_LOCAL", join(working_dir, "sync", "download"));
    c.attr("SYNC_UPLOAD_FOLDER_IN_LOCAL", join(working_dir, "sync", "upload"));

    // Tunnels, worker services, previews, the websocket client, worker launch and health
    c.attr("TEST_TUNNEL_CONNECTION_SEC", nb::int_(5));
    c.attr("TRY_RECONNECTING_FOR_SEC", nb::int_(120));
    c.attr("TEST_TUNNEL_HTTP_CONNECTION_NTH_TIME", nb::int_(6));
    c.attr("BURROWLINE_WAIT_FOR_REMOTE_SVC_TO_RESPOND_SEC", nb::int_(60));
    c.attr("LOCK_DEFAULT_TIMEOUT_SEC", nb::int_(kvr::LOCK_TIMEOUT_SEC));  // the toolkit lock's default
    // A plain dict on the class, shared by its readers, so code that wants other ports should copy
    // it before changing it. The sparkui entry repeats the number in SPARKUI_PORT further down;
    // the two are separate literals and must be changed together.
    nb::dict ports;
    ports["jupyter_lab"] = 9000;
    ports["mlflow"] = 5500;
    ports["sparkui"] = 4040;
    ports["daskui"] = 8787;
    ports["streamlit"] = 8501;
    ports["vscode"] = 8080;
    ports["vllm"] = 8585;
    c.attr("EXT_SVC_DEFAULT_PORTS", ports);
    c.attr("EXT_SVC_READINESS_CHECK_SLEEP_SEC", nb::int_(1));
    c.attr("EXT_SVC_READINESS_MAX_CHECK", nb::int_(60));
    c.attr("LEAFBOOK_FILE_PREVIEW_TOP_ROWS", nb::int_(500));
    c.attr("KB_TO_READ_FOR_PREVIEW_AND_ESTIMATIONS", nb::int_(100));
    c.attr("DEFAULT_CONTAINER_PROCESS_COUNT", nb::int_(20));
    c.attr("REQUESTS_TO_SKIP_LOGGING", strings({"HeartBeat", "Ping"}));
    c.attr("RETRY_AFTER_CONNECTION_REFUSED", nb::int_(5));
    c.attr("RETRY_SEC_AFTER_CONNECTION_REFUSED", nb::float_(1.0));
    c.attr("LAUNCHING_NODE_STATUS_CHECK_MAX_COUNT", nb::int_(200));
    c.attr("LAUNCHING_NODE_PING_CHECK_MAX_COUNT", nb::int_(200));
    c.attr("LAUNCHING_NODE_PING_SLEEP_SEC", nb::int_(2));
    c.attr("LAUNCHING_NODE_INITIAL_SLEEP_SEC", nb::int_(0));
    c.attr("STARTING_NODE_INITIAL_SLEEP_SEC", nb::int_(10));
    c.attr("RESETTING_NODE_CHECK_AFTER_SEC", nb::int_(2));
    c.attr("START_LOGGING_NODE_CONNECTION_ISSUES_AFTER_SECS", nb::int_(120));
    c.attr("TIMEOUT_NODE_CONNECTION_SECS", nb::int_(1200));
    c.attr("API_WAIT_BETWEEN_PING_MSEC", nb::int_(100));
    c.attr("EXCEL_CACHE_ON_NODE", nb::str("~/excel_cache"));
    c.attr("TRY_LAUNCH_DEFAULT_DISK_SIZE", nb::int_(100));
    // A fraction, whereas the two warning levels below are named as percentages: there 1.0 reads
    // as one percent, not as the whole.
    c.attr("DASK_DISTRIBUTED_CPU_UTILIZATION_MULTIPLIER", nb::float_(0.8));
    c.attr("LOW_DISK_WARNING_LEVEL_PERCENTAGE", nb::float_(1.0));
    c.attr("LOW_MEMORY_WARNING_LEVEL_PERCENTAGE", nb::float_(20.0));
    c.attr("PROC_HEART_BEAT_SEC", nb::int_(60));
    c.attr("PROC_HEART_BEAT_STOP_AFTER_FAILS", nb::int_(10));
    c.attr("K8S_CERTIFICATES_LOCATION", nb::str("/etc/ssl/certs/kvr-ca-bundle.crt"));

    // Reload periods of a region's cached lists, and page settings
    c.attr("SDK_RELOAD_ADDONS_SEC", nb::int_(30));
    // The lists of workers, models and apps have a 15-second period; the other reload periods in
    // this group are 30 seconds.
    c.attr("SDK_RELOAD_WORKERS_SEC", nb::int_(15));
    c.attr("SDK_RELOAD_MODEL_PREFIXES_SEC", nb::int_(30));
    c.attr("SDK_RELOAD_MODEL_DEPLOYMENTS_SEC", nb::int_(30));
    c.attr("SDK_RELOAD_MODEL_LIST_SEC", nb::int_(15));
    c.attr("SDK_RELOAD_APP_PREFIXES_SEC", nb::int_(30));
    c.attr("SDK_RELOAD_APP_LIST_SEC", nb::int_(15));
    c.attr("SDK_RELOAD_APP_DEPLOYMENT_SETTINGS_SEC", nb::int_(30));
    c.attr("SDK_RELOAD_CONNECTIONS_SEC", nb::int_(30));
    c.attr("SDK_RELOAD_WORKER_SIZE_SEC", nb::int_(30));
    c.attr("SDK_RELOAD_WORKER_IMAGE_SEC", nb::int_(30));
    c.attr("TEST_SNIPPET_FUNC_NAME", nb::str("test_snippet"));
    c.attr("GPT_API_TIMEOUT_SEC", nb::int_(60));
    // The row limit of an .xlsx sheet, 2 to the power 20. A header row counts towards it, leaving
    // 1048575 rows for data.
    c.attr("MAX_EXCEL_ROWS", nb::int_(1048576));
    c.attr("APPHOST_KVR_ICON", nb::str("/usr/local/kelvara/app/static/kelvara.png"));
    c.attr("WORKER_KVR_ICON", nb::str("/usr/lib/code-server/src/browser/media/favicon.ico"));
    // Only the path part of the address, with a leading slash, so it goes after a host URL that
    // has no slash at its end.
    c.attr("CONSOLE_LOGIN_URL", nb::str("/authx/accounts/login/"));

    // Models, prediction and experiment tracking
    c.attr("MODEL_HOST_HOME", nb::str("/var/kelvara"));
    c.attr("MODELS_DIR", nb::str("models"));
    c.attr("MODEL_EXPERIMENT_DIR", nb::str("logs"));
    c.attr("MODEL_LOG_FILE", nb::str("logs.log"));
    c.attr("FULL_MODEL_NAME", nb::str("model"));
    // These two names are used again in MODEL_FILES, so a renamed file changes in both places at
    // once.
    nb::str model_conf("model.json"), model_zip("model.zip");
    c.attr("MODEL_CONF_JSON_FILE_NAME", model_conf);
    c.attr("MODEL_ZIP", model_zip);
    // Filled by hand because the `strings` helper takes C string literals, while the first two
    // items are already interpreter strings.
    nb::list model_files;
    model_files.append(model_conf);
    model_files.append(model_zip);
    model_files.append(nb::str("model.pkl"));
    model_files.append(nb::str("model.ubj"));
    model_files.append(nb::str("model.py"));
    c.attr("MODEL_FILES", model_files);
    c.attr("MODEL_NOTEBOOK_NAME", nb::str("notebook.ipynb"));
    c.attr("MODEL_STATE_BUILDING", nb::str("Building"));
    c.attr("MODEL_STATE_COMPLETED", nb::str("Completed"));
    c.attr("MODEL_BUILD_TIME_SERIES_FORECAST_HORIZON_DEFAULT_VALUE", nb::int_(12));
    c.attr("MODEL_BUILD_DEFAULT_NUM_CLUSTERS", nb::int_(4));
    // Adds its lists to this same class through the open builder, so the call has to stay ahead of
    // c.finish().
    add_algorithm_lists(c);
    c.attr("PREDICT_API_DEFAULT_BATCH_SIZE", nb::int_(1000));
    c.attr("RETRY_API_FAILURE", nb::int_(3));
    c.attr("PREDICT_API_COMPRESSION_ALGOS", strings({"lz4", "zlib", "deflate", "gzip"}));
    c.attr("DO_NOT_COMPRESS_IF_ROW_COUNT_LESS_THAN", nb::int_(1000));
    c.attr("PREDICT_API_REQUEST_TIMEOUT_SEC", nb::int_(10));
    // The database path is kept in a local because the connection string below is made from it.
    nb::object mlflow_db = join(home(), "kelvara", "mlflow", "mlflow.db");
    c.attr("MLFLOW_DEFAULT_DB", mlflow_db);
    c.attr("MLFLOW_DEFAULT_CONN_STR", add(nb::str("sqlite:///"), mlflow_db));
    c.attr("MLFLOW_DEFAULT_ARTIFACTS_DIR", join(home(), "kelvara", "mlflow", "mlruns"));

    // Sampling, uploads, engines, the worker drive and the container builder
    c.attr("LIMIT_SAMPLE_SIZE", nb::int_(1000));
    c.attr("LIMIT_SAMPLE_SIZE_CLOSENESS_THRESHOLD", nb::int_(50));
    c.attr("LIMIT_SAMPLING_METHOD", nb::str("TOP"));
    c.attr("SAMPLING_SIZE_INTERACTIVE_MEMORY_MULTIPLIER", nb::float_(10.0));
    c.attr("SAMPLING_SQL_DB_API", nb::str("DB_API"));
    c.attr("SAMPLING_SQL_SQL_ALCHEMY", nb::str("SQL_ALCHEMY"));
    c.attr("SAMPLING_SIZE_DEFAULT_WORKER", nb::int_(100000));
    c.attr("SAMPLING_SIZE_DEFAULT_APP", nb::int_(10000));
    c.attr("SAMPLING_SIZE_DEFAULT_FOR_DIST_ENGINES", nb::int_(250));
    // 36 hours: 36 times 3600 seconds.
    c.attr("CLOUD_SECURITY_TOKEN_VALID_DURATION_SECS", nb::int_(129600));
    c.attr("MODEL_UPLOAD_INITIAL_WAIT_SEC", nb::int_(5));
    c.attr("MODEL_UPLOAD_WAIT_BETWEEN_RETRIES_SEC", nb::int_(2));
    c.attr("MODEL_UPLOAD_RETRY_COUNT", nb::int_(3));
    c.attr("MODEL_GET_META_QUERY_STRING", nb::str("?get_meta=true"));
    c.attr("APP_UPLOAD_MAX_WAIT_FOR_READY_MIN", nb::int_(10));
    c.attr("APP_UPLOAD_INITIAL_WAIT_SEC", nb::int_(5));
    c.attr("APP_UPLOAD_WAIT_BETWEEN_RETRIES_SEC", nb::int_(2));
    c.attr("APP_UPLOAD_RETRY_COUNT", nb::int_(3));
    c.attr("GIT_PUSH_TIME_OUT_SECONDS", nb::int_(20));
    c.attr("EXPORT_DATA_RELATIONAL_ROW_CHUNK_SIZE_DEFAULT", nb::int_(100000));
    c.attr("PLOT_HOST_PORT", nb::int_(51000));
    c.attr("SPARKUI_PORT", nb::int_(4040));
    // This and the minimum below have the shape of Spark's own rule for executor overhead, the
    // larger of a share of the memory and a floor. At 2000 MB the tenth is 200, so 384 applies; at
    // 8000 MB it is 800. The two meet at 3840 MB.
    c.attr("SPARK_EXECUTOR_OVERHEAD", nb::float_(0.1));
    c.attr("SPARK_EXECUTOR_OVERHEAD_MIN_MB", nb::int_(384));
    nb::str my_drive("/home/ubuntu/my");
    c.attr("MY_DRIVE", my_drive);
    // Spells out the drive's path instead of building on my_drive, so a move of the drive means
    // changing both literals.
    c.attr("AUTO_CREATED_FANRUNNER_DIR", nb::str("/home/ubuntu/my/.distributed"));
    c.attr("TERMINATE_WORKER_STOP_REASON_MAX_CHAR", nb::int_(30));
    nb::int_ builder_port(51001);
    c.attr("CONTAINER_BUILDER_PORT", builder_port);
    c.attr("CONTAINER_BUILDER_INTERNAL_ADDR", add(nb::str("http://localhost:"), to_str(builder_port)));
    nb::str builder_dir("/home/ubuntu/build");
    c.attr("CONTAINER_BUILDER_DIR", builder_dir);
    c.attr("CONTAINER_BUILDER_DOCKER_FILE_PATH", join(builder_dir, "Dockerfile"));
    c.attr("CONTAINER_BUILDER_DOCKER_CONF_FILE_PATH", join(builder_dir, ".docker", "config.json"));
    // A bare file name; the full path two lines down is made from it and the build folder, giving
    // /home/ubuntu/build/build.log.
    nb::str builder_log("build.log");
    c.attr("CONTAINER_BUILDER_LOG_FILE", builder_log);
    c.attr("CONTAINER_BUILDER_LOG_FILE_PATH", join(builder_dir, builder_log));
    // Built on my_drive, so the folder and the startup.sh path below follow a change of the drive.
    nb::object script_folder = join(my_drive, "scripts");
    c.attr("PERSONAL_STARTUP_SCRIPT_FOLDER", script_folder);
    c.attr("PERSONAL_STARTUP_SCRIPT_PATH", join(script_folder, "startup.sh"));
    // Completes the class, so new constants belong above this line.
    c.finish();
}

// The tutorial links are complete literals, not built from BASE_URL: changing the base alone
// leaves TUTORIAL pointing at the old place. TUTORIAL_DEV uses the loopback address, so it works
// only where the documentation is being served on the same machine.
void add_docs_page_url(kvr::Module &m) {
    kvr::ClassBuilder c(m, "KVRDocsPageUrl");
    c.doc(nullptr);
    c.attr("BASE_URL", nb::str("https://docs.kelvara.io"));
    c.attr("DISPLAY_TUTORIAL_IN_BROWSER", nb::bool_(true));
    c.attr("TUTORIAL", nb::str("https://docs.kelvara.io/tutorial/start/"));
    c.attr("TUTORIAL_DEV", nb::str("http://127.0.0.1:8000/tutorial/start/"));
    c.finish();
}

}  // namespace baseglyphs
