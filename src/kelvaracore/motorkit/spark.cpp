// SparkHelper: makes the Spark session of a worker process once, keeps it for
// the process, and configures it as a client-mode driver whose executors run
// as pods of the worker's namespace when the worker has a distributed
// configuration.
#include "spark.hpp"
#include "common.hpp"

#include <kvr/addresses.hpp>

#include <cstdlib>

namespace motorkit {

namespace {

// Where the deployment publishes the executor image, and how a pod reaches
// the cluster's API server.
const char *const EXECUTOR_IMAGE_REPO = "registry.kelvara.ai/kelvara";
const char *const K8S_API_HOST = "kubernetes.default.svc";

// Settings that carry object storage secrets are logged with their value masked.

bool is_secret_key(nb::handle key) {
    // Matching the end of the key covers both spellings that hadoop_conf_dict produces:
    // fs.s3a.secret.key and spark.hadoop.fs.s3a.secret.key.
    std::string k = text(key);
    auto ends_with = [&](const std::string &suffix) {
        return k.size() >= suffix.size() && k.compare(k.size() - suffix.size(), suffix.size(), suffix) == 0;
    };
    return ends_with("fs.s3a.secret.key") || ends_with("fs.s3a.session.token");
}

// Affects only what is logged; the configuration itself keeps the real value.
nb::object masked(nb::handle key, nb::handle value) {
    if (is_secret_key(key)) return nb::str(kvr::MASK);
    return nb::borrow(value);
}

// The process-wide lock serialising Spark session creation and deletion
// (kept for the life of the process, like the module).
nb::handle spark_lock() {
    // The static owns the lock and callers get a borrowed handle, so they must not release it. The
    // lock is reentrant: a thread that already holds it can take it again.
    static kvr::Lazy lock(+[]() { return kvr::new_rlock(); });
    return lock.get();
}

// Waiting for the lock has no time limit (threading's timeout -1): a thread
// that waits for a creation in progress must outlast a session start, which
// takes as long as the cluster needs. The wait releases the GIL.
constexpr double NO_TIME_LIMIT = -1.0;

}  // namespace

// Splits a pod's total memory in MB into heap and overhead and returns the heap. With f = 0.1 and
// m = 384, a target of 2048 gives 1664, 8192 gives 7448, 500 gives 384, and 300 raises ValueError.
long long spark_memory_request(long long target, double f, long long m) {
    // Spark tops the heap up with max(m, heap * f) of overhead; find the
    // largest heap whose pod total stays at the target. A pod smaller than
    // the minimum cannot hold an executor at all.
    if (target < m)
        kvr::raise(PyExc_ValueError, "Executor memory of " + std::to_string(target) +
                                         " MB is below Spark's minimum of " + std::to_string(m) + " MB");
    // The cast drops the fraction: 2048 * 0.1 becomes 204.
    long long overhead = (long long)((double)target * f);
    long long request;
    if (overhead < m) {
        // The minimum overhead applies, so it is simply subtracted: 204 is below 384, and 2048 -
        // 384 leaves 1664.
        request = target - m;
    } else {
        long long best = 0, best_distance = 1000000000;
        // The total grows with each step of c, so its distance to the target shrinks until the
        // target is reached or passed, and the first step without improvement ends the search. For
        // 8192, c = 7448 gives 7448 + 744 = 8192, distance 0; 7449 gives 8193 and stops the loop.
        for (long long c = m; c < target - m; ++c) {
            long long total = c + (long long)((double)c * 0.1);
            long long distance = std::llabs(total - target);
            if (distance < best_distance) {
                best = c;
                best_distance = distance;
            } else {
                break;  // past the closest candidate; of equals the smaller wins
            }
        }
        request = best;
    }
    if (request > target - m) request = target - m;
    // Never ask for a heap below Spark's minimum (small pods): the pod then
    // holds the minimum heap, still within the target.
    if (request < m) request = m;
    return request;
}

namespace {

nb::object spark_helper() { return kvr::g("SparkHelper"); }

// Later calls overwrite equal keys of earlier ones, which is what gives the sources in
// create_session their precedence.
void set_entries(nb::handle conf, nb::handle entries) {
    for (nb::handle kv : entries.attr("items")()) conf.attr("set")(to_str(kv[0]), to_str(kv[1]));
}

// "key: value\n" lines of (key, value) pairs, secrets masked.
std::string settings_lines(nb::handle pairs) {
    std::string out;
    for (nb::handle kv : pairs) {
        nb::handle k = kv[0], v = kv[1];
        out += text(k) + ": " + text(masked(k, v)) + "\n";
    }
    return out;
}

void set_text(nb::handle conf, const std::string &k, const std::string &v) {
    conf.attr("set")(nb::str(k.c_str()), nb::str(v.c_str()));
}

// A session this process did not make through the helper is stopped (its
// settings logged first); another process's session on this worker is an error.
void clear_foreign_session(nb::handle SH, nb::handle log, nb::handle SparkSession, nb::handle scene) {
    // The caller has already found _singleton_session to be None under the lock, so a session that
    // is active here was not handed out by the helper. It has to go, because getOrCreate would
    // otherwise return it with its old context.
    nb::object active = SparkSession.attr("getActiveSession")();
    if (!active.is_none()) {
        kvr::log(log, "warning", "There is an active Spark session, will stop existing session and re-create");
        // Reading the old settings serves the log only; a failure is logged and the session is
        // still stopped.
        kvr::try_except(
            [&] {
                // Values are masked while the list is built, since the whole list is then
                // formatted into one log message.
                nb::list pairs;
                for (nb::handle kv : active.attr("sparkContext").attr("getConf")().attr("getAll")())
                    pairs.append(nb::make_tuple(kv[0], masked(kv[0], kv[1])));
                kvr::log(log, "debug", nb::str(("Existing Spark session conf:\n" + kvr::fstr(pairs)).c_str()));
            },
            [&](nb::python_error &) { kvr::log(log, "warning", "Could not read existing Spark session", true); });
        // A failed stop is logged as well, and creation goes on.
        kvr::try_except([&] { active.attr("stop")(); },
                        [&](nb::python_error &) {
                            kvr::log(log, "warning", "Could not stop existing Spark session", true);
                        });
    } else if (truthy(SH.attr("is_spark_active_on_worker")())) {
        // The port is probed only when this process has no active session, as its own Spark UI
        // would answer too.
        kvr::raise_obj(kvr::g("SparkError"),
                       nb::str(("There is already a Spark session active on this Worker (" +
                                text(scene.attr("k8s_worker_node_instance_id")) +
                                "), running on another process. Please shut down the other process, delete the "
                                "other Spark session (e.g. by closing an active worksheet), or start a new "
                                "separate Worker.")
                                   .c_str()));
    }
}

// The executor settings of a worker with a distributed configuration: the
// driver runs in client mode in the worker's pod, executors as pods of its
// namespace.
void set_distributed(nb::handle SH, nb::handle log, nb::handle conf, nb::handle scene, nb::handle dist,
                     nb::handle glyphs, const std::string &iid, const std::string &image) {
    std::string ns = text(scene.attr("k8s_namespace"));
    set_text(conf, "spark.submit.deployMode", "client");
    set_text(conf, "spark.kubernetes.namespace", ns);
    // The driver pod and the service below share the worker's instance id, so the names must match
    // those the worker was deployed with.
    set_text(conf, "spark.kubernetes.driver.pod.name", "kvr-pod-wn-" + iid);
    // Executors connect back to the driver by this name: with id "a1" and namespace "team" it
    // starts with "kvr-svc-wn-a1.team", followed by the cluster's service domain.
    set_text(conf, "spark.driver.host", "kvr-svc-wn-" + iid + "." + ns + kvr::CLUSTER_SERVICE_DOMAIN);

    auto has = [&](const char *k) { return contains(dist, S(k)); };
    // These three entries are required, and a missing one fails here, before any of them is
    // converted; max_count, node_selector and image are optional.
    kvr::check(has("initial_count"));
    kvr::check(has("memory_mb"));
    kvr::check(has("cpu_units"));
    nb::object initial_count = kvr::to_int(dist["initial_count"]);
    nb::object memory_mb = kvr::to_int(dist["memory_mb"]);
    nb::object cpu_units = kvr::to_int(dist["cpu_units"]);

    // The suffix m means thousandths of a core in Kubernetes, so 500 cpu_units request half a
    // core.
    set_text(conf, "spark.kubernetes.executor.request.cores", text(cpu_units) + "m");
    // memory_request passes the same constant to the heap calculation as f, so both start from one
    // setting.
    set_text(conf, "spark.kubernetes.memoryOverheadFactor", text(glyphs.attr("SPARK_EXECUTOR_OVERHEAD")));
    // memory_mb is the total for the pod, so the heap is worked out from it first. Here the suffix
    // m means megabytes, unlike in the core request above.
    set_text(conf, "spark.executor.memory", text(SH.attr("_calculate_spark_memory_request")(memory_mb)) + "m");
    set_text(conf, "spark.executor.instances", text(initial_count));
    nb::object max_count;
    if (has("max_count")) {
        max_count = kvr::to_int(dist["max_count"]);
        // With max_count present Spark scales between initial_count and max_count; initial_count
        // is also the minimum, so the number of executors is not scaled below the starting value.
        set_text(conf, "spark.dynamicAllocation.enabled", "true");
        set_text(conf, "spark.dynamicAllocation.initialExecutors", text(initial_count));
        set_text(conf, "spark.dynamicAllocation.minExecutors", text(initial_count));
        set_text(conf, "spark.dynamicAllocation.maxExecutors", text(max_count));
    } else {
        // Written explicitly, so it also replaces a value from the user's settings, which were
        // applied earlier.
        set_text(conf, "spark.dynamicAllocation.enabled", "false");
    }
    if (has("node_selector")) {
        nb::object selector = nb::str(dist["node_selector"]);
        // "disk: ssd" yields two parts, which are stripped and set as
        // spark.kubernetes.node.selector.disk = ssd. Text without a colon, or with two of them,
        // raises ValueError.
        nb::object parts = selector.attr("split")(":");
        if (nb::len(parts) != 2)
            kvr::raise(PyExc_ValueError, "Kubernetes node selector '" + text(selector) +
                                             "' is not correct. It must be in 'label: value' format");
        std::string label = text(nb::str(parts[0]).attr("strip")());
        std::string value = text(nb::str(parts[1]).attr("strip")());
        set_text(conf, "spark.kubernetes.node.selector." + label, value);
    }
    // max_count holds no object at all when the entry is absent, so is_valid() must be tested
    // before truthy() looks at it.
    std::string autoscale = max_count.is_valid() && truthy(max_count) ? text(max_count) : "not configured";
    kvr::log(log, "debug",
        nb::str(("Enabling distributed Spark using executor settings:\nimage: " + image + " \nmemory mb: " +
                 text(memory_mb) + " \ncpu units: " + text(cpu_units) + " \ncount: " + text(initial_count) +
                 " \nautoscale max: " + autoscale + " ")
                    .c_str()));
}

// Builds and stores the session; the caller holds spark_lock and has checked that none is stored.
// Settings come in layers, where a later one replaces equal keys: base values, connection, user,
// UI port and executor settings, then extra_conf_dict.
nb::object create_session(nb::handle SH, nb::handle conn_conf, nb::handle extra_conf_dict,
                          nb::handle user_conf_dict, nb::handle executing) {
    nb::object log = SH.attr("logger");
    // Kept on the class because update_hadoop_conf reads it later to decide whether to log its
    // settings.
    SH.attr("_executing_in_user_session") = executing;

    nb::object SparkSession = kvr::import_attr("pyspark.sql", "SparkSession");
    nb::object SparkConf = kvr::import_attr("pyspark", "SparkConf");
    nb::object scene = kvr::g("basescene_glbl");
    nb::object glyphs = kvr::g("Baseglyphs");

    clear_foreign_session(SH, log, SparkSession, scene);
    if (!truthy(scene.attr("is_k8s")))
        kvr::raise_obj(kvr::g("SparkError"), nb::str("Spark currently only runs on Kelvara AI Kubernetes Workers"));

    nb::object instance_id = scene.attr("k8s_worker_node_instance_id");
    // The id becomes part of the application, driver pod and service names, so a missing one has
    // to stop the creation here.
    kvr::check(!instance_id.is_none(), "No Kubernetes instance id found");
    std::string iid = text(instance_id);
    std::string app_name = "kelvara-spark-" + iid;

    nb::object conf = SparkConf();
    set_text(conf, "spark.app.name", app_name);
    set_text(conf, "spark.driver.extraClassPath", "/opt/spark/jars/*");

    nb::object dist = scene.attr("distributed_conf_dict");
    bool distributed = !dist.is_none();
    std::string image;
    if (distributed) {
        // An image named in the distributed configuration wins; otherwise the tag is the installed
        // core version, which keeps executors on the same release as the driver.
        if (contains(dist, S("image")))
            image = text(dist["image"]);
        else
            image = std::string(EXECUTOR_IMAGE_REPO) + "/kelvara-spark:" + text(glyphs.attr("CORE_VERSION"));
        set_text(conf, "spark.kubernetes.container.image", image);
        set_text(conf, "spark.executor.extraClassPath", "/opt/spark/jars/*");
    }

    if (!conn_conf.is_none()) {
        // True asks for keys with the spark.hadoop. prefix, the form in which a SparkConf carries
        // Hadoop settings. Connections other than S3 return None and add nothing.
        nb::object hadoop = SH.attr("get_hadoop_conf_dict")(nb::arg("conn_conf") = conn_conf,
                                                            nb::arg("for_initial_spark_session") = true);
        if (!hadoop.is_none()) {
            kvr::log(log, "debug", "Connection info provided, will configure in Spark Session.");
            set_entries(conf, hadoop);
        } else {
            kvr::log(log, "debug", "Connection info provided but this type of connection is not used for Spark Session.");
        }
    }
    if (!user_conf_dict.is_none()) {
        kvr::log(log, "debug", "User provided additional Spark configuration settings. Will configure in Spark session.");
        set_entries(conf, user_conf_dict);
    }
    // Set after the user's settings, because is_spark_active_on_worker probes exactly this port to
    // find a session of another process.
    set_text(conf, "spark.ui.port", text(glyphs.attr("SPARKUI_PORT")));

    // Comes after the user's settings too: on a distributed worker a user's
    // spark.executor.instances is replaced by initial_count.
    if (distributed) set_distributed(SH, log, conf, scene, dist, glyphs, iid, image);
    // Applied last, so these entries can replace anything set above, the UI port and executor
    // settings included.
    if (!extra_conf_dict.is_none()) set_entries(conf, extra_conf_dict);

    // The full configuration is logged only for sessions made outside user code, with secret
    // values masked.
    if (!truthy(executing))
        kvr::log(log, "debug", nb::str(("Creating new Spark context with config:\n" +
                                   settings_lines(conf.attr("getAll")())).c_str()));

    nb::object builder = SparkSession.attr("builder").attr("appName")(nb::str(app_name.c_str()));
    // Without a distributed configuration no master is set here, so it comes from the collected
    // settings or Spark's own defaults.
    if (distributed)
        builder = builder.attr("master")(nb::str((std::string("k8s://https://") + K8S_API_HOST).c_str()));
    nb::object session = builder.attr("config")(nb::arg("conf") = conf).attr("getOrCreate")();
    // Stored before the pandas option below is set, so if that step raises, the running session is
    // still known and can be reused or deleted.
    SH.attr("_singleton_session") = session;

    // pandas-on-Spark refuses operations that combine two different frames unless this option is
    // on.
    kvr::import_attr("pyspark.pandas.config", "set_option")("compute.ops_on_diff_frames", true);
    return SH.attr("_singleton_session");
}

nb::object get_or_create_spark_session(nb::handle conn_conf, nb::handle extra_conf_dict, nb::handle user_conf_dict,
                                       nb::handle executing) {
    nb::object SH = spark_helper();
    nb::object log = SH.attr("logger");
    kvr::log(log, "debug", "Creating or getting Spark session");
    // Checked without the lock first, so callers do not wait once a session exists. The arguments
    // are then ignored: a second call with another conn_conf gets the session as it was first
    // configured.
    if (!SH.attr("_singleton_session").is_none()) {
        kvr::log(log, "debug", "Returning singleton Spark session that was created before");
        return SH.attr("_singleton_session");
    }
    // One creation at a time: a thread that waited here gets the session the
    // other one made instead of stopping it as foreign.
    kvr::TimedLock guard(spark_lock(), NO_TIME_LIMIT);
    if (!SH.attr("_singleton_session").is_none()) {
        kvr::log(log, "debug", "Returning singleton Spark session that was created before");
        return SH.attr("_singleton_session");
    }
    return create_session(SH, conn_conf, extra_conf_dict, user_conf_dict, executing);
}

// Builds the S3 settings for two uses: prefixed keys for a SparkConf before the session starts,
// and bare keys for the Hadoop configuration of a running one, which update_hadoop_conf writes.
nb::object hadoop_conf_dict(nb::handle conn_conf, nb::handle for_initial) {
    if (!is_instance(conn_conf, kvr::g("S3ConnConf"))) return nb::none();
    std::string prefix = truthy(for_initial) ? "spark.hadoop." : "";
    auto key = [&](const char *k) { return nb::str((prefix + k).c_str()); };
    nb::dict d;
    d[key("fs.s3a.path.style.access")] = "true";
    d[key("fs.s3a.access.key")] = conn_conf.attr("aws_access_key_id");
    d[key("fs.s3a.secret.key")] = conn_conf.attr("aws_secret_access_key");
    nb::object endpoint = conn_conf.attr("endpoint_url");
    // None or an empty string leaves the key out, so the connector's default endpoint applies; the
    // session token is treated the same way.
    if (truthy(endpoint)) d[key("fs.s3a.endpoint")] = endpoint;
    nb::object token = conn_conf.attr("aws_session_token");
    if (truthy(token)) d[key("fs.s3a.session.token")] = token;
    return d;
}

// Tries to connect to the Spark UI port on the loopback address. Any listener counts, including
// this process's own session, so the answer means "another process" only if no session is active
// here.
bool is_spark_active_on_worker() {
    nb::object socket = kvr::import("socket");
    nb::object s = socket.attr("socket")(socket.attr("AF_INET"), socket.attr("SOCK_STREAM"));
    kvr::AtExit closer(s, "close");
    // One second bounds the wait; a time-out is an OSError and so gives false.
    s.attr("settimeout")(1);
    return kvr::try_except(
        PyExc_OSError,  // refused, unreachable and time-outs alike
        [&] {
            s.attr("connect")(nb::make_tuple("127.0.0.1", kvr::g("Baseglyphs").attr("SPARKUI_PORT")));
            return true;
        },
        [](nb::python_error &) { return false; });
}

// Supplies the overhead factor and minimum from Baseglyphs; set_distributed calls it through the
// class as _calculate_spark_memory_request.
long long memory_request(long long target) {
    nb::object glyphs = kvr::g("Baseglyphs");
    return spark_memory_request(target, nb::cast<double>(glyphs.attr("SPARK_EXECUTOR_OVERHEAD")),
                                nb::cast<long long>(glyphs.attr("SPARK_EXECUTOR_OVERHEAD_MIN_MB")));
}

// length counts random bytes, each written as two hex digits, so the default of 32 gives 64
// characters.
nb::object generate_secret(nb::handle length) { return kvr::import_attr("secrets", "token_hex")(length); }

nb::object update_hadoop_conf(nb::handle conf_dict) {
    nb::object SH = spark_helper();
    // With no session stored this creates one with default arguments, that is, without connection
    // or user settings; the entries are then written to it.
    nb::object session = SH.attr("get_or_create_session")();
    nb::object hconf = session.attr("sparkContext").attr("_jsc").attr("hadoopConfiguration")();
    // Copied into a list because the pairs are walked twice, once to set them and once for the
    // log.
    nb::object items = kvr::new_list(conf_dict.attr("items")());
    for (nb::handle kv : items) hconf.attr("set")(to_str(kv[0]), to_str(kv[1]));
    // Follows the flag of the call that created the session, not that of a later caller.
    if (truthy(SH.attr("_executing_in_user_session"))) return session;
    kvr::log(SH.attr("logger"), "debug",
        nb::str(("Updating Spark hadoop context with config:\n" + settings_lines(items)).c_str()));
    return session;
}

// Stops the stored session and forgets it. Forgetting happens even when the stop fails, so the
// next request runs create_session, where a session that is still active is treated as foreign and
// stopped again.
void delete_session() {
    nb::object SH = spark_helper();
    nb::object log = SH.attr("logger");
    kvr::TimedLock guard(spark_lock(), NO_TIME_LIMIT);  // waits for a creation in progress
    nb::object session = SH.attr("_singleton_session");
    if (session.is_none()) {
        kvr::log(log, "info",
            "There is no existing Spark session created by Kelvara AI. If you manually created a Spark "
            "session, you can call stop() method of the session object.");
        return;
    }
    kvr::try_except([&] { session.attr("stop")(); },
                    [&](nb::python_error &) {
                        try {
                            kvr::log(log, "warning", "Issue stopping Spark session.", true);
                        } catch (...) {
                            // Reached when the logging call itself raises: the exception would
                            // skip the reset after try_except, so the reference is cleared here
                            // before the error goes on.
                            SH.attr("_singleton_session") = nb::none();
                            throw;
                        }
                    });
    SH.attr("_singleton_session") = nb::none();
    kvr::log(log, "info", "Deleted Spark session");
}

// Never creates a session: without one the check fails, and when called through Motorkit that
// error ends up in the log.
void update_spark_job_description(nb::handle desc) {
    nb::object session = spark_helper().attr("_singleton_session");
    kvr::check(!session.is_none(), "No Spark session found");
    session.attr("sparkContext").attr("setJobDescription")(desc);
}

}  // namespace

void add_spark_helper(kvr::Module &m) {
    // Made now, while the module loads on one thread: made on first use, two
    // threads asking at once could each make (and hold) a lock of their own.
    spark_lock();
    kvr::ClassBuilder c(m, "SparkHelper");
    nb::dict annotations;
    annotations["_singleton_session"] = "Optional['SparkSession']";
    c.attr("__annotations__", annotations);
    c.attr("logger", kvr::g("get_logger")(kvr::g("Log").attr("ENGINES")));
    c.attr("_singleton_session", nb::none());
    // Matches the default of executing_in_user_session and holds until create_session first stores
    // a caller's value.
    c.attr("_executing_in_user_session", true);

    c.def_static("get_or_create_session",
                 "(conn_conf: ConnConf | None = None, extra_conf_dict: dict | None = None, "
                 "user_conf_dict: dict | None = None, executing_in_user_session=True) -> SparkSession",
                 get_or_create_spark_session, "Return the process's Spark session, making it on the first call.");
    c.def_static("get_hadoop_conf_dict", "(conn_conf: ConnConf, for_initial_spark_session: bool) -> dict | None",
                 hadoop_conf_dict,
                 "Object storage settings of an S3 connection for a Spark session (None for other connections).");
    c.def_static("is_spark_active_on_worker", "() -> bool", is_spark_active_on_worker,
                 "Whether another process on this machine serves the Spark UI port.");
    c.def_static("_calculate_spark_memory_request", "(target_total_mb: int) -> int", memory_request);
    c.def_static("generate_secret", "(length=32) -> str", generate_secret);
    c.def_static("update_hadoop_conf", "(conf_dict: dict) -> SparkSession", update_hadoop_conf,
                 "Write object storage settings into the live session's Hadoop configuration.");
    c.def_static("delete_session", "()", delete_session, "Stop the Spark session the library made and forget it.");
    c.def_static("update_dist_engine_job_description", "(desc: str)", update_spark_job_description,
                 "Label the Spark jobs this thread starts next.");
    c.finish();
}

}  // namespace motorkit
