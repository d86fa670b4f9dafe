// SparkHelper: makes the Spark session of a worker process once, keeps it for
// the process, and configures it as a client-mode driver whose executors run
// as pods of the worker's namespace when the worker has a distributed
// configuration.
#include "spark.hpp"
#include "common.hpp"

#include <kvr/addresses.hpp>

#include <cstdlib>

namespace motorkit {

// Where the deployment publishes the executor image, and how a pod reaches
// the cluster's API server.
static const char *const EXECUTOR_IMAGE_REPO = "registry.kelvara.ai/kelvara";
static const char *const K8S_API_HOST = "kubernetes.default.svc";

long long spark_memory_request(long long target, double f, long long m) {
    // Spark tops the heap up with max(m, heap * f) of overhead; find the
    // largest heap whose pod total stays at the target. A pod smaller than
    // the minimum cannot hold an executor at all.
    if (target < m)
        kvr::raise(PyExc_ValueError, "Executor memory of " + std::to_string(target) +
                                         " MB is below Spark's minimum of " + std::to_string(m) + " MB");
    long long overhead = (long long)((double)target * f);
    long long request;
    if (overhead < m) {
        request = target - m;
    } else {
        long long best = 0, best_distance = 1000000000;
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

static nb::object spark_helper() { return g("SparkHelper"); }

static void set_entries(nb::handle conf, nb::handle entries) {
    for (nb::handle kv : entries.attr("items")()) conf.attr("set")(to_str(kv[0]), to_str(kv[1]));
}

// "key: value\n" lines of (key, value) pairs, secrets masked.
static std::string settings_lines(nb::handle pairs) {
    std::string out;
    for (nb::handle kv : pairs) {
        nb::handle k = kv[0], v = kv[1];
        out += text(k) + ": " + text(masked(k, v)) + "\n";
    }
    return out;
}

static nb::object int_of(nb::handle v) { return kvr::import_attr("builtins", "int")(v); }

static nb::object create_session(nb::handle SH, nb::handle conn_conf, nb::handle extra_conf_dict,
                                 nb::handle user_conf_dict, nb::handle executing) {
    nb::object log = SH.attr("logger");
    SH.attr("_executing_in_user_session") = executing;

    nb::object SparkSession = kvr::import_attr("pyspark.sql", "SparkSession");
    nb::object SparkConf = kvr::import_attr("pyspark", "SparkConf");
    nb::object scene = g("basescene_glbl");
    nb::object glyphs = g("Baseglyphs");

    nb::object active = SparkSession.attr("getActiveSession")();
    if (!active.is_none()) {
        log.attr("warning")("There is an active Spark session, will stop existing session and re-create");
        kvr::try_except(
            [&] {
                nb::list pairs;
                for (nb::handle kv : active.attr("sparkContext").attr("getConf")().attr("getAll")())
                    pairs.append(nb::make_tuple(kv[0], masked(kv[0], kv[1])));
                log.attr("debug")(nb::str(("Existing Spark session conf:\n" + kvr::fstr(pairs)).c_str()));
            },
            [&](nb::python_error &) { log_exc(log, "warning", "Could not read existing Spark session"); });
        kvr::try_except([&] { active.attr("stop")(); },
                        [&](nb::python_error &) { log_exc(log, "warning", "Could not stop existing Spark session"); });
    } else if (truthy(SH.attr("is_spark_active_on_worker")())) {
        kvr::raise_obj(g("SparkError"),
                       nb::str(("There is already a Spark session active on this Worker (" +
                                text(scene.attr("k8s_worker_node_instance_id")) +
                                "), running on another process. Please shut down the other process, delete the "
                                "other Spark session (e.g. by closing an active worksheet), or start a new "
                                "separate Worker.")
                                   .c_str()));
    }
    if (!truthy(scene.attr("is_k8s")))
        kvr::raise_obj(g("SparkError"), nb::str("Spark currently only runs on Kelvara AI Kubernetes Workers"));

    nb::object instance_id = scene.attr("k8s_worker_node_instance_id");
    kvr::check(!instance_id.is_none(), "No Kubernetes instance id found");
    std::string iid = text(instance_id);
    std::string app_name = "kelvara-spark-" + iid;

    nb::object conf = SparkConf();
    auto set = [&](const std::string &k, const std::string &v) {
        conf.attr("set")(nb::str(k.c_str()), nb::str(v.c_str()));
    };
    set("spark.app.name", app_name);
    set("spark.driver.extraClassPath", "/opt/spark/jars/*");

    nb::object dist = scene.attr("distributed_conf_dict");
    bool distributed = !dist.is_none();
    std::string image;
    if (distributed) {
        if (contains(dist, S("image")))
            image = text(dist["image"]);
        else
            image = std::string(EXECUTOR_IMAGE_REPO) + "/kelvara-spark:" + text(glyphs.attr("CORE_VERSION"));
        set("spark.kubernetes.container.image", image);
        set("spark.executor.extraClassPath", "/opt/spark/jars/*");
    }

    if (!conn_conf.is_none()) {
        nb::object hadoop = SH.attr("get_hadoop_conf_dict")(nb::arg("conn_conf") = conn_conf,
                                                            nb::arg("for_initial_spark_session") = true);
        if (!hadoop.is_none()) {
            log.attr("debug")("Connection info provided, will configure in Spark Session.");
            set_entries(conf, hadoop);
        } else {
            log.attr("debug")("Connection info provided but this type of connection is not used for Spark Session.");
        }
    }
    if (!user_conf_dict.is_none()) {
        log.attr("debug")("User provided additional Spark configuration settings. Will configure in Spark session.");
        set_entries(conf, user_conf_dict);
    }
    set("spark.ui.port", text(glyphs.attr("SPARKUI_PORT")));

    if (distributed) {
        std::string ns = text(scene.attr("k8s_namespace"));
        set("spark.submit.deployMode", "client");
        set("spark.kubernetes.namespace", ns);
        set("spark.kubernetes.driver.pod.name", "kvr-pod-wn-" + iid);
        set("spark.driver.host", "kvr-svc-wn-" + iid + "." + ns + kvr::CLUSTER_SERVICE_DOMAIN);

        auto has = [&](const char *k) { return contains(dist, S(k)); };
        kvr::check(has("initial_count"));
        kvr::check(has("memory_mb"));
        kvr::check(has("cpu_units"));
        nb::object initial_count = int_of(dist["initial_count"]);
        nb::object memory_mb = int_of(dist["memory_mb"]);
        nb::object cpu_units = int_of(dist["cpu_units"]);

        set("spark.kubernetes.executor.request.cores", text(cpu_units) + "m");
        set("spark.kubernetes.memoryOverheadFactor", text(glyphs.attr("SPARK_EXECUTOR_OVERHEAD")));
        set("spark.executor.memory", text(SH.attr("_calculate_spark_memory_request")(memory_mb)) + "m");
        set("spark.executor.instances", text(initial_count));
        nb::object max_count;
        if (has("max_count")) {
            max_count = int_of(dist["max_count"]);
            set("spark.dynamicAllocation.enabled", "true");
            set("spark.dynamicAllocation.initialExecutors", text(initial_count));
            set("spark.dynamicAllocation.minExecutors", text(initial_count));
            set("spark.dynamicAllocation.maxExecutors", text(max_count));
        } else {
            set("spark.dynamicAllocation.enabled", "false");
        }
        if (has("node_selector")) {
            nb::object selector = nb::str(dist["node_selector"]);
            nb::object parts = selector.attr("split")(":");
            if (nb::len(parts) != 2)
                kvr::raise(PyExc_ValueError, "Kubernetes node selector '" + text(selector) +
                                                 "' is not correct. It must be in 'label: value' format");
            std::string label = text(nb::str(parts[0]).attr("strip")());
            std::string value = text(nb::str(parts[1]).attr("strip")());
            set("spark.kubernetes.node.selector." + label, value);
        }
        std::string autoscale = max_count.is_valid() && truthy(max_count) ? text(max_count) : "not configured";
        log.attr("debug")(nb::str(("Enabling distributed Spark using executor settings:\nimage: " + image +
                                   " \nmemory mb: " + text(memory_mb) + " \ncpu units: " + text(cpu_units) +
                                   " \ncount: " + text(initial_count) + " \nautoscale max: " + autoscale + " ")
                                      .c_str()));
    }
    if (!extra_conf_dict.is_none()) set_entries(conf, extra_conf_dict);

    if (!truthy(executing))
        log.attr("debug")(nb::str(("Creating new Spark context with config:\n" +
                                   settings_lines(conf.attr("getAll")())).c_str()));

    nb::object builder = SparkSession.attr("builder").attr("appName")(nb::str(app_name.c_str()));
    if (distributed)
        builder = builder.attr("master")(nb::str((std::string("k8s://https://") + K8S_API_HOST).c_str()));
    nb::object session = builder.attr("config")(nb::arg("conf") = conf).attr("getOrCreate")();
    SH.attr("_singleton_session") = session;

    kvr::import_attr("pyspark.pandas.config", "set_option")("compute.ops_on_diff_frames", true);
    return SH.attr("_singleton_session");
}

void add_spark_helper(kvr::Module &m) {
    // Made now, while the module loads on one thread: made on first use, two
    // threads asking at once could each make (and hold) a lock of their own.
    spark_lock();
    kvr::ClassBuilder c(m, "SparkHelper");
    nb::dict annotations;
    annotations["_singleton_session"] = "Optional['SparkSession']";
    c.attr("__annotations__", annotations)
        .attr("logger", g("get_logger")(g("Log").attr("ENGINES")))
        .attr("_singleton_session", nb::none())
        .attr("_executing_in_user_session", true);

    c.def_static(
        "get_or_create_session",
        "(conn_conf: ConnConf | None = None, extra_conf_dict: dict | None = None, "
        "user_conf_dict: dict | None = None, executing_in_user_session=True) -> SparkSession",
        [](nb::handle conn_conf, nb::handle extra_conf_dict, nb::handle user_conf_dict,
           nb::handle executing) -> nb::object {
            nb::object SH = spark_helper();
            nb::object log = SH.attr("logger");
            log.attr("debug")("Creating or getting Spark session");
            if (!SH.attr("_singleton_session").is_none()) {
                log.attr("debug")("Returning singleton Spark session that was created before");
                return SH.attr("_singleton_session");
            }
            // One creation at a time: a thread that waited here gets the
            // session the other one made instead of stopping it as foreign.
            LockGuard guard(spark_lock());
            if (!SH.attr("_singleton_session").is_none()) {
                log.attr("debug")("Returning singleton Spark session that was created before");
                return SH.attr("_singleton_session");
            }
            return create_session(SH, conn_conf, extra_conf_dict, user_conf_dict, executing);
        },
        "Return the process's Spark session, making it on the first call.");

    c.def_static(
        "get_hadoop_conf_dict", "(conn_conf: ConnConf, for_initial_spark_session: bool) -> dict | None",
        [](nb::handle conn_conf, nb::handle for_initial) -> nb::object {
            if (!is_instance(conn_conf, g("S3ConnConf"))) return nb::none();
            std::string prefix = truthy(for_initial) ? "spark.hadoop." : "";
            auto key = [&](const char *k) { return nb::str((prefix + k).c_str()); };
            nb::dict d;
            d[key("fs.s3a.path.style.access")] = "true";
            d[key("fs.s3a.access.key")] = conn_conf.attr("aws_access_key_id");
            d[key("fs.s3a.secret.key")] = conn_conf.attr("aws_secret_access_key");
            nb::object endpoint = conn_conf.attr("endpoint_url");
            if (truthy(endpoint)) d[key("fs.s3a.endpoint")] = endpoint;
            nb::object token = conn_conf.attr("aws_session_token");
            if (truthy(token)) d[key("fs.s3a.session.token")] = token;
            return d;
        },
        "Object storage settings of an S3 connection for a Spark session (None for other connections).");

    c.def_static(
        "is_spark_active_on_worker", "() -> bool",
        []() -> bool {
            nb::object socket = kvr::import("socket");
            nb::object s = socket.attr("socket")(socket.attr("AF_INET"), socket.attr("SOCK_STREAM"));
            kvr::AtExit closer(s, "close");
            s.attr("settimeout")(1);
            return kvr::try_except(
                PyExc_OSError,  // refused, unreachable and time-outs alike
                [&] {
                    s.attr("connect")(nb::make_tuple("127.0.0.1", g("Baseglyphs").attr("SPARKUI_PORT")));
                    return true;
                },
                [](nb::python_error &) { return false; });
        },
        "Whether another process on this machine serves the Spark UI port.");

    c.def_static(
        "_calculate_spark_memory_request", "(target_total_mb: int) -> int",
        [](long long target) {
            nb::object glyphs = g("Baseglyphs");
            return spark_memory_request(target, nb::cast<double>(glyphs.attr("SPARK_EXECUTOR_OVERHEAD")),
                                        nb::cast<long long>(glyphs.attr("SPARK_EXECUTOR_OVERHEAD_MIN_MB")));
        });

    c.def_static("generate_secret", "(length=32) -> str",
                 [](nb::handle length) { return kvr::import_attr("secrets", "token_hex")(length); });

    c.def_static(
        "update_hadoop_conf", "(conf_dict: dict) -> SparkSession",
        [](nb::handle conf_dict) -> nb::object {
            nb::object SH = spark_helper();
            nb::object session = SH.attr("get_or_create_session")();
            nb::object hconf = session.attr("sparkContext").attr("_jsc").attr("hadoopConfiguration")();
            nb::object items = kvr::new_list(conf_dict.attr("items")());
            for (nb::handle kv : items) hconf.attr("set")(to_str(kv[0]), to_str(kv[1]));
            if (truthy(SH.attr("_executing_in_user_session"))) return session;
            SH.attr("logger").attr("debug")(
                nb::str(("Updating Spark hadoop context with config:\n" + settings_lines(items)).c_str()));
            return session;
        },
        "Write object storage settings into the live session's Hadoop configuration.");

    c.def_static(
        "delete_session", "()",
        []() {
            nb::object SH = spark_helper();
            nb::object log = SH.attr("logger");
            LockGuard guard(spark_lock());  // waits for a creation in progress
            nb::object session = SH.attr("_singleton_session");
            if (session.is_none()) {
                log.attr("info")(
                    "There is no existing Spark session created by Kelvara AI. If you manually created a Spark "
                    "session, you can call stop() method of the session object.");
                return;
            }
            kvr::try_except([&] { session.attr("stop")(); },
                            [&](nb::python_error &) {
                                try {
                                    log_exc(log, "warning", "Issue stopping Spark session.");
                                } catch (...) {
                                    SH.attr("_singleton_session") = nb::none();
                                    throw;
                                }
                            });
            SH.attr("_singleton_session") = nb::none();
            log.attr("info")("Deleted Spark session");
        },
        "Stop the Spark session the library made and forget it.");

    c.def_static(
        "update_dist_engine_job_description", "(desc: str)",
        [](nb::handle desc) {
            nb::object session = spark_helper().attr("_singleton_session");
            kvr::check(!session.is_none(), "No Spark session found");
            session.attr("sparkContext").attr("setJobDescription")(desc);
        },
        "Label the Spark jobs this thread starts next.");

    c.finish();
}

}  // namespace motorkit
