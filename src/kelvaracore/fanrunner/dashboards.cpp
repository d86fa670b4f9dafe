// Cluster dashboards: the address of a job's Dask, Ray or Spark web
// dashboard below the region's host, opened in the browser or handed back.
#include "helper.hpp"

namespace fanrunner {

namespace {

nb::object dashboard_url(const char *prefix, nb::handle coordinator_instance_id) {
    nb::object ctx = context();
    nb::object hosts = ctx.attr("k8s_host_list");
    // Has to come before the index below: an empty or None host list fails here with a clear
    // message.
    kvr::check(truthy(hosts), "Could not detect host url");
    nb::object host = hosts[0];
    return fcat({ctx.attr("primary_network_protocol"), nb::str(prefix), checked_instance_id(coordinator_instance_id),
                 nb::str("."), host, nb::str("/")});
}

}  // namespace

nb::object get_dask_dashboard_url(nb::handle id) { return dashboard_url("://daskui-wn-", id); }
nb::object get_ray_dashboard_url(nb::handle id) { return dashboard_url("://rayui-wn-", id); }
nb::object get_spark_dashboard_url(nb::handle id) { return dashboard_url("://sparkui-wn-", id); }

nb::object open_dashboard(nb::handle job_dir, nb::handle job_id, nb::handle get_url_only) {
    require_worker();
    // The flag overrides the registered default of True. The result must be a pair: instance id
    // first, then the configuration whose job_type is read below.
    std::vector<nb::object> info =
        kvr::unpack(helper("_generate_coordinator_info")(nb::arg("job_dir") = job_dir, nb::arg("job_id") = job_id,
                                                    nb::arg("if_on_a_cluster_must_be_coordinator") = false),
               2);
    nb::object job_type = info[1].attr("job_type");
    nb::object types = g(KVR_S("FanrunnerType"));
    const char *builder = eq(job_type, types.attr("dask"))    ? "_get_dask_dashboard_url"
                          : eq(job_type, types.attr("ray"))   ? "_get_ray_dashboard_url"
                          : eq(job_type, types.attr("spark")) ? "_get_spark_dashboard_url"
                                                              : nullptr;
    // Types without a dashboard, such as torch, leave builder null; no_cluster_client must not
    // return, as the next statement uses the name unchecked.
    if (!builder) no_cluster_client(job_type);
    nb::object url = helper(builder)(nb::arg("coordinator_instance_id") = info[0]);
    if (!truthy(get_url_only))
        kvr::import_attr("kelvaracore.util", "BrowserHelper").attr("smart_open")(nb::arg("url") = url);
    return url;
}

}  // namespace fanrunner
