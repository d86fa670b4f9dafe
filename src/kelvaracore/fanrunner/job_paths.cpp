// Default ports by job type and the preparation of a job configuration's
// ports; job folders in and out of their home-relative form, and a job's
// configuration read from its run folder.
#include "adaptor.hpp"
#include "helper.hpp"

namespace fanrunner {

namespace {

// One row of the default ports: the job types it serves, the coordinator
// port and the additional ports (a FanrunnerDefaults constant or a number;
// no row's list is None unless it has no entry).
struct PortsRow {
    std::vector<const char *> types;
    long coordinator;
    std::vector<const char *> named;  // FanrunnerDefaults constants, read at each call
    std::vector<long> fixed;          // numbers after them
    bool has_additional;
};

const std::vector<PortsRow> &port_rows() {
    static const std::vector<PortsRow> rows = {
        {{"python", "custom"}, 52000, {}, {}, false},
        {{"spark"}, 7077, {"SPARK_WEB_UI_PORT"}, {7078, 7079}, true},
        {{"dask"}, 8786, {"DASK_WEB_UI_PORT"}, {}, true},
        {{"ray"}, 6379, {"RAY_DASHBOARD_PORT", "RAY_CLIENT_SERVER_PORT"}, {}, true},
        {{"torch", "deepspeed", "fairscale"}, 29500, {}, {}, false},
        {{"horovod"}, 12355, {}, {29501}, true},
    };
    return rows;
}

}  // namespace

void require_worker(const char *message) {
    if (!truthy(context().attr("is_worker"))) kvr::raise(PyExc_SystemError, message);
}

nb::object get_default_ports(nb::handle job_type) {
    nb::object types = g(KVR_S("FanrunnerType"));
    for (const PortsRow &row : port_rows()) {
        bool match = false;
        for (const char *t : row.types) match = match || eq(job_type, types.attr(t));
        if (!match) continue;
        nb::object additional = nb::none();
        if (row.has_additional) {
            nb::list ports;
            for (const char *name : row.named) ports.append(defaults(name));
            for (long port : row.fixed) ports.append(nb::int_(port));
            additional = ports;
        }
        return nb::make_tuple(nb::int_(row.coordinator), additional);
    }
    nb::object shown = truthy(job_type) ? nb::object(job_type.attr("value")) : nb::object(nb::str("not-known"));
    kvr::raise_obj(PyExc_NotImplementedError,
                   fcat({nb::str("Default ports for Job Type: "), shown,
                         nb::str(" is not implemented. Please select the port your job needs explicitly.")}));
}

nb::object prepare_fanrunner_config_or_get_none(nb::handle conf) {
    if (truthy(conf.attr("auto_distributed"))) return nb::none();
    if (!conf.attr("coordinator_port").is_none() && !conf.attr("additional_ports").is_none()) return nb::none();
    nb::object job_type = conf.attr("job_type");
    // Taken before any change, so a job type without defaults changes nothing.
    std::vector<nb::object> ports = kvr::unpack(helper("get_default_ports")(job_type), 2);
    if (conf.attr("coordinator_port").is_none()) {
        hlog("info", fcat({nb::str("Coordinator port not defined, defaulting to: "), ports[0], nb::str(" for "),
                           job_type.attr("value")}));
        conf.attr("coordinator_port") = ports[0];
    }
    if (conf.attr("additional_ports").is_none() && !ports[1].is_none()) {
        hlog("info", fcat({nb::str("Additional ports are not defined, defaulting to: "), to_str(ports[1]),
                           nb::str(" for "), job_type.attr("value")}));
        conf.attr("additional_ports") = ports[1];
    }
    return nb::borrow(conf);
}

nb::object from_user_friendly_dir(nb::handle path) { return kvr::expand_leading_tilde(path); }

nb::object read_coordinator_info_from_disk(nb::handle job_dir, nb::handle job_id) {
    nb::object dir = helper("from_user_friendly_dir")(job_dir);
    nb::object run_dir = path_join(path_join(dir, defaults("JOB_RUN_DIR")), job_id);
    nb::object conf_file = path_join(run_dir, defaults("JOB_CONF_FILE_NAME"));
    nb::object visible = helper("to_user_friendly_dir")(conf_file);
    if (!kvr::path_exists(conf_file)) kvr::raise_obj(PyExc_FileNotFoundError, fcat({visible, nb::str(" is missing")}));
    return g(KVR_S("FanrunnerConfig")).attr("model_validate_json")(kvr::read_text(conf_file));
}

}  // namespace fanrunner
