// SparkAdaptor: the coordinator runs a Spark standalone master, agents (and a
// coordinator that also works) run standalone workers that join it.
#include "adaptor.hpp"
#include "kinds.hpp"

#include <cmath>

#include <kvr/replies.hpp>

namespace fanrunner {

namespace {

nb::object master_url(nb::handle self) {
    check_service_ids(self);
    return fcat({nb::str("spark://"), self.attr("coordinator_address"), nb::str(":"), self.attr("coordinator_port")});
}

nb::object spark_env(nb::handle self) {
    // The variables of the base class are kept and SPARK_MASTER is set on top of them, replacing
    // an entry of the same name.
    nb::object env = super_of("SparkAdaptor", self).attr("get_os_env_variables")();
    env["SPARK_MASTER"] = to_str(self.attr("_spark_master_url"));
    return env;
}

nb::object master_command(nb::handle self) {
    // The address ends up on a shell command line, so the ids are checked first and the values are
    // quoted as well.
    check_service_ids(self);
    nb::object cmd = fcat({nb::str("spark-class org.apache.spark.deploy.master.Master --host "),
                           quote(self.attr("coordinator_address")), nb::str(" --port "),
                           quote(self.attr("coordinator_port")), nb::str(" ")});
    // The web UI port is passed only when the job lists it among its additional ports; otherwise
    // the option is left out and Spark picks the port itself. spark_agent_count sends its request
    // to the first additional port, so the UI port has to be the first entry for the count to
    // reach the master.
    nb::object ports = field(self, "additional_ports");
    nb::object ui = defaults("SPARK_WEB_UI_PORT");
    if (truthy(ports) && contains(ports, ui)) cmd = fcat({cmd, nb::str(" --webui-port "), quote(ui), nb::str(" ")});
    return cmd;
}

// The worker's memory in a form it accepts: whole gigabytes as "8g" (also
// for 8.0), a fraction as whole megabytes ("4608m" for 4.5).
nb::object worker_memory(nb::handle gigabytes) {
    // An integer's text holds no shell characters, so it needs no quoting.
    if (PyLong_Check(gigabytes.ptr())) return fcat({gigabytes, nb::str("g")});
    if (PyFloat_Check(gigabytes.ptr())) {
        double gb = PyFloat_AS_DOUBLE(gigabytes.ptr());
        // A whole float is turned into an integer first: 8.0 becomes 8 and then "8g", where its
        // plain text would have given "8.0g".
        if (std::isfinite(gb) && gb == std::floor(gb)) return fcat({kvr::take(PyLong_FromDouble(gb)), nb::str("g")});
        // Fractions go to megabytes and are rounded to the nearest one: 4.5 * 1024 is 4608, and
        // 0.3 * 1024 is 307.2, which gives "307m".
        if (std::isfinite(gb)) return fcat({kvr::take(PyLong_FromDouble(std::nearbyint(gb * 1024.0))), nb::str("m")});
    }
    // Values that are neither integers nor finite floats end here, such as the text "16", which
    // becomes "16g". Their content is not known, so the result is quoted for the shell.
    return quote(fcat({gigabytes, nb::str("g")}));
}

nb::object spark_worker_command(nb::handle self) {
    check_service_ids(self);
    // Port 0 lets the system choose a free port for the worker's own web UI, so a worker does not
    // compete for a fixed port with a master or another worker on the same host.
    nb::object cmd = fcat({nb::str("spark-class org.apache.spark.deploy.worker.Worker "),
                           quote(self.attr("_spark_master_url")), nb::str(" --webui-port 0 ")});
    // Each limit is added only when configured; without it the worker falls back to Spark's own
    // default for memory or cores.
    nb::object memory = field(self, "memory_gb"), processes = field(self, "processes");
    if (!memory.is_none()) cmd = fcat({cmd, nb::str("--memory "), worker_memory(memory), nb::str(" ")});
    if (!processes.is_none()) cmd = fcat({cmd, nb::str("--cores "), quote(processes), nb::str(" ")});
    return cmd;
}

// Workers that the master's web UI lists; never raises.
nb::object spark_agent_count(nb::handle self, nb::handle client) {
    // The count stays 0 unless a reply with status 200 is read in full, so a caller that polls
    // sees a master that is not up yet as having no workers.
    nb::object count = nb::int_(0);
    kvr::try_except(
        [&] {
            // The coordinator's id becomes the host of the request: checked first.
            check_service_ids(self);
            // The import sits inside the guarded block, so a missing requests package also ends as
            // a warning and a count of 0.
            nb::object requests = kvr::import("requests");
            // Without additional ports the index fails, which the handler below turns into a
            // warning and a count of 0.
            nb::object url = fcat({nb::str("http://"), self.attr("coordinator_address"), nb::str(":"),
                                   nb::object(field(self, "additional_ports")[0])});
            nb::dict kwargs;
            // The timeout is in seconds and keeps one poll from hanging on a master that accepts
            // no connection or sends nothing.
            kwargs["timeout"] = 3;
            nb::object reply = kvr::bounded_request({"The Spark worker count call"}, requests, "get",
                                                    fcat({url, nb::str("/json")}), kwargs);
            nb::object status = reply.attr("status_code");
            if (eq(status, nb::int_(200))) {
                // A reply without a "workers" entry counts as an empty list.
                count = nb::int_(length(reply.attr("json")().attr("get")("workers", nb::list())));
            } else {
                log_debug(self, fcat({nb::str("Could not get active Spark worker count. response status code: "),
                                      status}));
            }
        },
        [&](nb::python_error &e) {
            log_warning(self, fcat({nb::str("Could not get active Spark worker count. "), e.value()}));
        });
    // The client is not used here; it is handed back so that the result has the same shape as in
    // the other cluster adaptors.
    return nb::make_tuple(client, count);
}

// Executors that a Spark session of this cluster reports; without a working
// coordinator, the driver's own entry is not counted.
nb::object session_count(nb::handle self, nb::handle client) {
    // The session is returned with the count, so a caller can pass it in again and skip building
    // one.
    nb::object session = nb::borrow(client);
    if (session.is_none()) {
        nb::object builder = kvr::import_attr("pyspark.sql", "SparkSession").attr("builder");
        // getOrCreate hands back a session that is already active in this process, if there is
        // one, instead of starting a second.
        session = builder.attr("appName")("ClusterSparkClient").attr("master")(self.attr("_spark_master_url"))
                      .attr("getOrCreate")();
    }
    // The call goes through the JVM context because PySpark's own status tracker does not offer
    // executor infos.
    nb::object infos =
        session.attr("sparkContext").attr("_jsc").attr("sc")().attr("statusTracker")().attr("getExecutorInfos")();
    Py_ssize_t count = length(infos);
    // The list includes the driver: with a coordinator that does not work, 4 entries mean 3
    // executors.
    if (!truthy(self.attr("coordinator_is_worker"))) count -= 1;
    return nb::make_tuple(session, nb::int_(count));
}

}  // namespace

nb::object add_spark_adaptor(kvr::Module &mod) {
    kvr::ClassBuilder c(mod, "SparkAdaptor", nb::make_tuple(g("InteractiveClusterAdaptor")));
    c.def("get_os_env_variables", "(self) -> dict", spark_env, "The base variables and the master URL.");
    c.def_property("_spark_master_url", master_url, "The standalone master's URL.", "str", false);
    c.def_property("_run_cluster_coordinator_command", master_command, "The Spark master's command line.", "str",
                   false);
    c.def_property("_run_cluster_agent_command", spark_worker_command, "The Spark worker's command line.", "str", false);
    c.def("_get_active_agent_count", "(self, client: object | None) -> tuple[object | None, int]",
          spark_agent_count, "The client as given and the workers that the master's web UI lists.");
    c.def("_get_active_worker_count_with_spark_session",
          "(self, client: object | None) -> tuple[object | None, int]", session_count,
          "A Spark session (made when None) and the executors it reports.");
    return c.finish();
}

}  // namespace fanrunner
