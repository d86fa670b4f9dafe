// DaskAdaptor: the coordinator runs the Dask scheduler, agents (and a
// coordinator that also works) run Dask workers that join it over TCP.
#include "adaptor.hpp"
#include "kinds.hpp"

namespace fanrunner {

namespace {

nb::object dask_env(nb::handle self) {
    nb::object env = super_of("DaskAdaptor", self).attr("get_os_env_variables")();
    env["SCHEDULER_ADDR"] = to_str(self.attr("coordinator_address"));
    env["SCHEDULER_PORT"] = to_str(self.attr("coordinator_port"));
    return env;
}

nb::object scheduler_address(nb::handle self) {
    check_service_ids(self);
    return fcat({nb::str("tcp://"), self.attr("coordinator_address"), nb::str(":"), self.attr("coordinator_port")});
}

nb::object scheduler_command(nb::handle self) {
    check_service_ids(self);
    nb::object cmd = fcat({nb::str("dask scheduler --host "), quote(self.attr("coordinator_address")),
                           nb::str(" --port "), quote(self.attr("coordinator_port")), nb::str(" --no-show ")});
    nb::object ports = field(self, "additional_ports");
    nb::object dashboard = defaults("DASK_WEB_UI_PORT");
    if (truthy(ports) && contains(ports, dashboard))
        cmd = fcat({cmd, nb::str(" --dashboard-address "), quote(dashboard), nb::str(" ")});
    return cmd;
}

// The memory limit of a worker process: the configured gigabytes with their
// unit, since a bare number is bytes to Dask.
nb::object memory_limit(nb::handle gigabytes) {
    nb::object value = fcat({gigabytes, nb::str("GiB")});
    nb::object quoted = quote(value);
    return eq(quoted, value) ? fcat({nb::str("'"), value, nb::str("'")}) : quoted;
}

nb::object dask_worker_command(nb::handle self) {
    check_service_ids(self);
    nb::object cmd = fcat({nb::str("dask worker "), quote(self.attr("_dask_scheduler_tcp_address")),
                           nb::str(" --no-dashboard --host "), quote(self.attr("host_address")),
                           nb::str(" --name "), quote(fcat({nb::str("kvr-dask-"), self.attr("rank")})), nb::str(" ")});
    nb::object processes = field(self, "processes"), threads = field(self, "threads");
    nb::object memory = field(self, "memory_gb");
    if (!processes.is_none()) cmd = fcat({cmd, nb::str("--nworkers "), quote(processes), nb::str(" ")});
    if (!threads.is_none()) cmd = fcat({cmd, nb::str("--nthreads "), quote(threads), nb::str(" ")});
    if (!memory.is_none()) cmd = fcat({cmd, nb::str("--memory-limit "), memory_limit(memory), nb::str(" ")});
    return cmd;
}

nb::object dask_agent_count(nb::handle self, nb::handle client) {
    nb::object c = nb::borrow(client);
    bool made = false;
    if (c.is_none()) {
        // The address first: an adaptor that cannot give one fails before
        // Dask is imported. Bound now, so a pod without Dask fails at its
        // first count.
        nb::object address = self.attr("_dask_scheduler_tcp_address");
        nb::object Client = kvr::import_attr("dask.distributed", "Client");
        c = Client(nb::arg("address") = address, nb::arg("timeout") = 3);
        made = true;
    }
    nb::object info;
    try {
        info = g("FanrunnerHelper").attr("get_dask_worker_info")(c);
    } catch (nb::python_error &) {
        // A client made for a count that failed is not handed back: close it.
        if (made) kvr::call_quietly(c, "close");
        throw;
    }
    return nb::make_tuple(c, info[0]);
}

}  // namespace

nb::object add_dask_adaptor(kvr::Module &mod) {
    kvr::ClassBuilder c(mod, "DaskAdaptor", nb::make_tuple(g("InteractiveClusterAdaptor")));
    c.def("get_os_env_variables", "(self) -> dict", dask_env,
          "The base variables and the scheduler's address and port.");
    c.def_property("_dask_scheduler_tcp_address", scheduler_address, "The scheduler's TCP address.", "str", false);
    c.def_property("_run_cluster_coordinator_command", scheduler_command, "The Dask scheduler's command line.", "str",
                   false);
    c.def_property("_run_cluster_agent_command", dask_worker_command, "The Dask worker's command line.", "str", false);
    c.def("_get_active_agent_count", "(self, client: object | None) -> tuple[object | None, int]", dask_agent_count,
          "The Dask client (made when None) and the number of pods whose workers joined.");
    return c.finish();
}

}  // namespace fanrunner
