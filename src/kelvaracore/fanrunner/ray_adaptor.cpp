// RayAdaptor: the coordinator starts a Ray head node, agents start worker
// nodes that join it, and the coordinator counts the alive nodes through the
// Ray client.
#include "adaptor.hpp"
#include "kinds.hpp"

namespace fanrunner {

namespace {

nb::object head_address(nb::handle self) {
    check_service_ids(self);
    return fcat({self.attr("coordinator_address"), nb::str(":"), self.attr("coordinator_port")});
}

nb::object ray_env(nb::handle self) {
    nb::object env = super_of("RayAdaptor", self).attr("get_os_env_variables")();
    env["RAY_ADDRESS"] = to_str(self.attr("_ray_head_address"));
    env["RAY_HEAD_IP"] = to_str(self.attr("coordinator_address"));
    env["RAY_HEAD_PORT"] = to_str(self.attr("coordinator_port"));
    return env;
}

// The options both commands end with: the CPU count when configured, and
// Ray's verbose output when the process's default log level is DEBUG (read
// now, so a changed level applies to the next command).
nb::object command_tail(nb::handle self, nb::object cmd) {
    nb::object processes = field(self, "processes");
    if (!processes.is_none()) cmd = fcat({cmd, nb::str(" --num-cpus="), quote(processes), nb::str(" ")});
    nb::object level = g("Chronwarden").attr("get_default_log_level")().attr("upper")();
    if (eq(level, nb::str("DEBUG"))) {
        kvr::log(self.attr("logger"), "info", "Current global log level is DEBUG, using Ray verbose logging");
        cmd = fcat({cmd, nb::str(" --verbose ")});
    }
    return cmd;
}

nb::object head_command(nb::handle self) {
    check_service_ids(self);
    nb::object cmd = fcat({nb::str("ray start  --head  --port="), quote(self.attr("coordinator_port")),
                           nb::str("  --ray-client-server-port="), quote(defaults("RAY_CLIENT_SERVER_PORT")),
                           nb::str("  --dashboard-host=0.0.0.0  --dashboard-port="),
                           quote(defaults("RAY_DASHBOARD_PORT")),
                           nb::str("  --disable-usage-stats  --log-style=record ")});
    return command_tail(self, cmd);
}

nb::object ray_worker_command(nb::handle self) {
    check_service_ids(self);
    nb::object cmd = fcat({nb::str("ray start  --address "), quote(self.attr("_ray_head_address")),
                           nb::str("  --disable-usage-stats  --log-style=record ")});
    return command_tail(self, cmd);
}

// The client (the job's Ray client when None) and its nodes whose "Alive"
// entry is true.
nb::object ray_agent_count(nb::handle, nb::handle client) {
    nb::object c = client.is_none() ? g("FanrunnerHelper").attr("get_client")() : nb::borrow(client);
    long alive = 0;
    for (nb::handle node : c.attr("nodes")())
        if (truthy(node.attr("get")("Alive", false))) ++alive;
    return nb::make_tuple(c, nb::int_(alive));
}

}  // namespace

nb::object add_ray_adaptor(kvr::Module &mod) {
    kvr::ClassBuilder c(mod, "RayAdaptor", nb::make_tuple(g("InteractiveClusterAdaptor")));
    c.def("get_os_env_variables", "(self) -> dict[str, str]", ray_env,
          "The base variables and the head's address, host and port.");
    c.def_property("_ray_head_address", head_address, "The head node's address: host:port.", "str", false);
    c.def_property("_run_cluster_coordinator_command", head_command, "The Ray head node's command line.", "str",
                   false);
    c.def_property("coordinator_needs_to_run_agent_command_if_also_an_agent", [](nb::handle) { return false; },
                   "False: a head node also works, so a coordinator runs the head command only.", "bool", false);
    c.def_property("_run_cluster_agent_command", ray_worker_command, "The Ray worker node's command line.", "str", false);
    c.def("_get_active_agent_count", "(self, client: object | None) -> tuple[object | None, int]", ray_agent_count,
          "The Ray client (the job's when None) and the number of alive nodes.");
    return c.finish();
}

}  // namespace fanrunner
