// Cluster clients of interactive jobs (Dask, Spark, Ray) and the lookup of a
// job's coordinator: from the calling worker's own job configuration or from
// a job folder and job id on disk.
#include "helper.hpp"

namespace fanrunner {

namespace {

// The coordinator's service address: "<scheme>kvr-svc-wn-<id>:<port>".
nb::object service_url(const char *scheme, nb::handle instance_id, nb::handle port) {
    return fcat({nb::str(scheme), nb::str(SERVICE_PREFIX), checked_instance_id(instance_id), nb::str(":"), port});
}

// fn(first, **options): a framework call with the caller's extra options.
nb::object call_with_options(nb::handle fn, nb::handle first, nb::handle options) {
    // None and an empty dict both take this plain call, so nothing is logged about extra options.
    if (!truthy(options)) return fn(first);
    hlog("debug", fcat({nb::str("Using additional configuration: "), to_str(options)}));
    // PyObject_Call takes keywords from a real dict, so the options are turned into one first.
    // Their keys become parameter names of the framework call and must be strings.
    nb::dict kwargs = kvr::new_dict(options);
    return kvr::take(PyObject_Call(fn.ptr(), nb::make_tuple(first).ptr(), kwargs.ptr()));
}

// Takes the first entry by its place in the list without looking at its rank. An empty list would
// fail on the index, so both callers check that executors are present first.
nb::object first_executor_id(nb::handle conf) { return nb::object(conf.attr("executors")[0]).attr("instance_id"); }

bool is_type(nb::handle job_type, const char *name) { return eq(job_type, g(KVR_S("FanrunnerType")).attr(name)); }

// Key and value are both turned into text, so a number such as 4 is stored as "4".
void set_spark_option(nb::handle spark_conf, nb::handle key, nb::handle value) {
    spark_conf.attr("set")(to_str(key), to_str(value));
}

}  // namespace

// Accepts a non-empty string of ASCII letters, digits and "-", and raises ValueError for
// everything else: "i-0ab" passes, "a.b" and "a b" do not. The id itself is returned, which lets
// service_url check and use it in one expression.
nb::object checked_instance_id(nb::handle instance_id, const char *what) {
    // The type is tested first, so length and the character loop run on strings only; None ends in
    // the same ValueError as a malformed id.
    bool ok = PyUnicode_Check(instance_id.ptr()) && length(instance_id) > 0;
    if (ok) {
        for (char ch : text(instance_id)) {
            // Written as explicit ranges so that the locale has no say. A letter outside ASCII
            // matches none of them and is refused.
            bool alnum = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
            if (!alnum && ch != '-') ok = false;
        }
    }
    if (!ok)
        kvr::raise_obj(PyExc_ValueError, fcat({nb::str("Invalid "), nb::str(what), nb::str(": "),
                                               kvr::take(PyObject_Repr(instance_id.ptr()))}));
    return nb::borrow(instance_id);
}

// Returns the number of distinct hosts and the number of worker processes, in that order. Three
// workers on two hosts give (2, 3).
nb::object get_dask_worker_info(nb::handle client) {
    nb::object workers = client.attr("scheduler_info")()["workers"];
    // A set, so several workers on one host count as a single host.
    nb::object hosts = kvr::take(PySet_New(nullptr));
    for (nb::handle w : nb::object(workers.attr("values")()))
        kvr::checked(PySet_Add(hosts.ptr(), nb::object(w["host"]).ptr()));
    return nb::make_tuple(nb::int_(length(hosts)), nb::int_(length(workers)));
}

nb::object get_ray_worker_info(nb::handle client) {
    nb::object nodes = client.attr("nodes")();
    Py_ssize_t total = 0, alive = 0;
    nb::str key("Alive");
    for (nb::handle node : nodes) {
        ++total;
        // A node without the "Alive" key adds to the total but not to the living, so it sets off
        // the warning below just like a dead one.
        if (contains(node, key) && truthy(nb::object(node[key]))) ++alive;
    }
    // A mismatch is only reported: with three nodes and one dead, the warning is logged and 2 is
    // returned.
    if (total != alive)
        hlog("warning", fcat({nb::str("Total number of Ray cluster nodes "), nb::int_(total),
                              nb::str(" does not match alive nodes "), nb::int_(alive),
                              nb::str(". Please verify Ray cluster health.")}));
    return nb::int_(alive);
}

nb::object get_dask_client(nb::handle coordinator_instance_id, nb::handle coordinator_port, nb::handle config_dict) {
    // The port and the address first: what they refuse is refused before
    // Dask is imported.
    kvr::check(truthy(coordinator_port), "No coordinator port detected");
    nb::object address = service_url("tcp://", coordinator_instance_id, coordinator_port);
    nb::object Client = kvr::import_attr("dask.distributed", "Client");
    hlog("info", "Connecting to Distributed Dask Cluster.");
    hlog("debug", fcat({nb::str("Connecting to Dask Scheduler at '"), address, nb::str("'.")}));
    // The connection is made outside the guarded block that follows, so a failure to connect
    // reaches the caller.
    nb::object client = call_with_options(Client, address, config_dict);
    kvr::try_except(
        [&] {
            // The counts serve the log lines only. A Python error while fetching them is logged,
            // and the connected client is still returned.
            std::vector<nb::object> counts = kvr::unpack(helper("get_dask_worker_info")(client), 2);
            // Equal counts mean one worker process per host, so a single number says it all;
            // otherwise hosts and processes are named separately.
            if (eq(counts[0], counts[1]))
                hlog("info", fcat({nb::str("Connected to Dask cluster with "), counts[0], nb::str(" workers.")}));
            else
                hlog("info", fcat({nb::str("Connected to Dask cluster with "), counts[0], nb::str(" worker hosts and "),
                                   counts[1], nb::str(" worker processes.")}));
        },
        [&](nb::python_error &e) {
            hlog("error", fcat({nb::str("Connected to Dask scheduler, but could not check workers count. "), e.value()}),
                 true);
        });
    return client;
}

nb::object get_spark_client(nb::handle coordinator_instance_id, nb::handle coordinator_port, nb::handle conn_conf,
                            nb::handle config_dict) {
    // Compares the coordinator's id with this pod's own before the port check and before pyspark
    // is imported, so a caller on another worker gets this explanation and not an import or
    // connection error.
    if (!eq(coordinator_instance_id, context().attr("k8s_worker_node_instance_id")))
        kvr::raise(PyExc_SystemError,
                   "Kelvara AI Spark requires to run the actual processing code on the coordinator (master) node for "
                   "performance and feature compatibility reasons. Please submit your code as a job, or login to the "
                   "coordinator (e.g. using a Jupyter Notebook) and experiment on it interactively. Please prefer a "
                   "Kelvara AI DASK cluster if you *must* connect from a remote client.");
    kvr::check(truthy(coordinator_port), "No coordinator port detected");
    nb::object master = service_url("spark://", coordinator_instance_id, coordinator_port);
    nb::object SparkSession = kvr::import_attr("pyspark.sql.session", "SparkSession");
    nb::object spark_conf = kvr::import_attr("pyspark", "SparkConf")();
    nb::str app_key("spark.app.name");
    nb::object app_name;
    // The truth test comes first because config_dict may be None, which cannot be searched for a
    // key.
    if (truthy(config_dict) && contains(config_dict, app_key)) {
        app_name = config_dict[app_key];  // set with the caller's items below
    } else {
        // The default name carries the coordinator's id, such as "kelvara-spark-i-0ab". It is
        // stored in the configuration and also passed to the builder below, so the two agree.
        app_name = fcat({nb::str("kelvara-spark-"), coordinator_instance_id});
        set_spark_option(spark_conf, app_key, app_name);
    }
    // The configuration is filled in layers, and a later set of the same key replaces the earlier
    // value: these fixed options first, then the connection's storage options, then the caller's
    // items. Changing the order changes who wins.
    set_spark_option(spark_conf, nb::str("spark.driver.extraClassPath"), nb::str("/opt/spark/jars/*"));
    set_spark_option(spark_conf, nb::str("spark.executor.extraClassPath"), nb::str("/opt/spark/jars/*"));
    set_spark_option(spark_conf, nb::str("spark.ui.enabled"), nb::str("false"));
    if (!conn_conf.is_none()) {
        nb::object hadoop = kvr::import_attr("kelvaracore.motorkit", "SparkHelper")
                                .attr("get_hadoop_conf_dict")(nb::arg("conn_conf") = conn_conf,
                                                              nb::arg("for_initial_spark_session") = true);
        // None here means the connection adds nothing to the session; that is no error, and the
        // session is still built from the other options.
        if (hadoop.is_none()) {
            hlog("debug", "Connection info provided but this type of connection is not used for Spark Session.");
        } else {
            // Storage keys and secrets go into the configuration only, never a log line.
            hlog("debug", "Connection info provided, will configure in Spark Session.");
            for (nb::handle item : nb::object(hadoop.attr("items")()))
                set_spark_option(spark_conf, nb::object(item[0]), nb::object(item[1]));
        }
    }
    // Last, so the caller has the final word: "spark.ui.enabled" set to "true" here replaces the
    // "false" from above. The guard is needed because None has no items.
    if (!config_dict.is_none())
        for (nb::handle item : nb::object(config_dict.attr("items")()))
            set_spark_option(spark_conf, nb::object(item[0]), nb::object(item[1]));
    hlog("info", "Connecting to Spark cluster.");
    hlog("debug", fcat({nb::str("Connecting to Spark ClusterMaster at '"), master, nb::str("'.")}));
    // getOrCreate hands back a session that is already active in this process if there is one, so
    // a repeated call need not start a second.
    nb::object session = SparkSession.attr("builder").attr("appName")(app_name).attr("master")(master)
                             .attr("config")(nb::arg("conf") = spark_conf).attr("getOrCreate")();
    hlog("info", "Connected to Spark cluster.");
    return session;
}

nb::object get_ray_client(nb::handle coordinator_instance_id, nb::handle config_dict) {
    // The address first: an id it cannot hold is refused before ray is imported.
    nb::object address = service_url("ray://", coordinator_instance_id, to_str(defaults("RAY_CLIENT_SERVER_PORT")));
    nb::object ray = kvr::import("ray");
    hlog("info", "Connecting to Ray Cluster.");
    // When Ray is already initialized, neither the address nor config_dict is used: the existing
    // connection stays as it is, and the worker count below is taken from it.
    if (truthy(ray.attr("is_initialized")())) {
        hlog("info", "Ray is already initialized, skipping. \nIf you would like to re-initialize, call ray.shutdown() "
                     "first.");
    } else {
        hlog("debug", fcat({nb::str("Connecting to Ray head node at '"), address, nb::str("'.")}));
        // Not guarded, so a failed init reaches the caller; the guarded block below covers the
        // worker count alone.
        call_with_options(ray.attr("init"), address, config_dict);
        hlog("info", "Ray is initialized.");
    }
    kvr::try_except(
        [&] {
            // Needed for the log line only; a Python error here is logged and the ray module is
            // returned all the same.
            nb::object count = helper("get_ray_worker_info")(ray);
            hlog("info", fcat({nb::str("Connected to Ray cluster with "), count, nb::str(" worker nodes.")}));
        },
        [&](nb::python_error &e) {
            hlog("error",
                 fcat({nb::str("Connected to Ray cluster, but could not check active workers count. "), e.value()}),
                 true);
        });
    return ray;
}

// Raises on every path and so never returns, which get_client relies on for its last statement.
// The listed types get a message that no client is needed; the rest are told to create one by
// hand.
void no_cluster_client(nb::handle job_type) {
    nb::object value = job_type.attr("value");
    for (const char *name : {"torch", "deepspeed", "fairscale", "horovod"})
        if (is_type(job_type, name))
            kvr::raise_obj(PyExc_ValueError,
                           fcat({nb::str("You do not need to create a client for job type '"), value,
                                 nb::str("' since these are not 'interactive clusters' by nature.")}));
    kvr::raise_obj(PyExc_ValueError, fcat({nb::str("Auto client creation for job type '"), value,
                                           nb::str("' is not supported. Please create the client manually.")}));
}

// Finds the coordinator's id and the job configuration first, then picks the client by job type.
// Connection settings matter to the Spark branches only; config_dict goes to whichever client is
// made.
nb::object get_client(nb::handle job_dir, nb::handle job_id, nb::handle conn_conf, nb::handle config_dict) {
    require_worker("This code is intended to run on a Kelvara AI worker.");
    // With job_dir and job_id the job is read from disk, otherwise the calling worker's own
    // configuration is used. The result must be exactly the pair of id and configuration.
    std::vector<nb::object> info = kvr::unpack(helper("_generate_coordinator_info")(job_dir, job_id), 2);
    nb::object id = info[0], conf = info[1];
    nb::object job_type = conf.attr("job_type");
    if (is_type(job_type, "dask"))
        return helper("_get_dask_client")(nb::arg("coordinator_instance_id") = id,
                                          nb::arg("coordinator_port") = conf.attr("coordinator_port"),
                                          nb::arg("config_dict") = config_dict);
    // No port is passed for Ray: get_ray_client takes it from the job constants and not from the
    // job configuration.
    if (is_type(job_type, "ray"))
        return helper("_get_ray_client")(nb::arg("coordinator_instance_id") = id, nb::arg("config_dict") = config_dict);
    if (is_type(job_type, "spark")) {
        // An auto-distributed Spark job gets its session from the engines module, so the
        // coordinator check and the option layers of get_spark_client do not apply to it.
        if (truthy(conf.attr("auto_distributed")))
            return kvr::import_attr("kelvaracore.motorkit", "engines")
                .attr("get_spark_session")(nb::arg("conn_conf") = conn_conf, nb::arg("extra_spark_conf") = config_dict);
        return helper("_get_spark_client")(nb::arg("coordinator_instance_id") = id,
                                           nb::arg("coordinator_port") = conf.attr("coordinator_port"),
                                           nb::arg("conn_conf") = conn_conf, nb::arg("config_dict") = config_dict);
    }
    no_cluster_client(job_type);
}

nb::object generate_coordinator_info(nb::handle job_dir, nb::handle job_id, nb::handle must_be_coordinator) {
    // Both values are needed to name a job on disk. If just one is given it is ignored, and the
    // worker's own configuration decides.
    if (!missing(job_dir) && !missing(job_id)) {
        // Converted before the read, so the lookup on disk and the error text below use the same
        // resolved folder.
        nb::object dir = helper("from_user_friendly_dir")(job_dir);
        nb::object conf = helper("_read_coordinator_info_from_disk")(nb::arg("job_dir") = dir, nb::arg("job_id") = job_id);
        // Checked before first_executor_id takes entry 0, so an empty list gives a message naming
        // the folder and job id instead of an index error.
        kvr::check(truthy(conf.attr("executors")),
                   text(fcat({nb::str("No executors found for job_dir:"), dir, nb::str(" job_id: "), job_id})));
        return nb::make_tuple(first_executor_id(conf), conf);
    }
    nb::object ctx = context();
    nb::object own = ctx.attr("distributed_conf_dict");
    if (missing(own))
        kvr::raise(PyExc_SystemError, "This code must run on a distributed cluster or you must provide job_dir and job_id");
    // The context holds a plain dict; validation turns it into the configuration object whose
    // fields are read as attributes below, and it raises if the dict does not fit.
    nb::object conf = g(KVR_S("FanrunnerConfig")).attr("model_validate")(own);
    nb::object my_id = ctx.attr("k8s_worker_node_instance_id");
    kvr::check(!my_id.is_none(), "Could ot locate worker instance id");
    // Leaves before the rank is looked at: in an auto-distributed job each worker gets its own id
    // back, whatever must_be_coordinator says and even if no rank is set.
    if (truthy(conf.attr("auto_distributed"))) return nb::make_tuple(my_id, conf);
    nb::object rank = ctx.attr("job_rank");
    if (truthy(must_be_coordinator)) {
        // The None test has to come first, as None cannot be ordered against 0. Rank 0 passes,
        // while rank 1 and above is refused.
        if (rank.is_none() || kvr::checked(PyObject_RichCompareBool(rank.ptr(), nb::int_(0).ptr(), Py_GT)) == 1)
            kvr::raise_obj(PyExc_ValueError, helper("MUST_BE_COORDINATOR_ERR"));
        // The caller has just been shown to be rank 0, so its own id is the coordinator's and the
        // executors list is not needed.
        return nb::make_tuple(my_id, conf);
    }
    // Without the coordinator demand a worker of any rank may ask, but it must have one; the id
    // then comes from the executors list and not from the caller.
    if (rank.is_none()) kvr::raise_obj(PyExc_ValueError, helper("MUST_BE_A_JOB_WORKER_ERR"));
    kvr::check(truthy(conf.attr("executors")), "Could not locate executors in distributed configuration");
    return nb::make_tuple(first_executor_id(conf), conf);
}

}  // namespace fanrunner
