// kelvaracore.skyberth: worker node management. The node managers keep each
// region's worker list; the cloud manager (`cloud_manager_glbl`, made as the
// load's last step) keeps one node manager per region and the websocket
// client pool.
#include "common.hpp"

KVR_MODULE(skyberth, m) {
    kvr::Module mod(m);
    skyberth::set_module(mod.globals());
    mod.add("logging", kvr::import("logging"));
    mod.add("threading", kvr::import("threading"));
    mod.add("ABC", kvr::import_attr("abc", "ABC"));
    mod.add("abstractmethod", kvr::import_attr("abc", "abstractmethod"));
    mod.add("deepcopy", kvr::import_attr("copy", "deepcopy"));
    nb::object typing = kvr::import("typing");
    for (const char *n : {"Optional", "List", "Tuple", "Union"}) mod.add(n, typing.attr(n));
    mod.add("PingRequest", kvr::import_attr("kelvaracore.api_def", "PingRequest"));
    mod.add("SkytuningManager", kvr::import_attr("kelvaracore.skytuning", "SkytuningManager"));
    nb::object sky = kvr::import("kelvaracore.skyframe");
    for (const char *n : {"CloudInstanceTypeDef", "CloudRegion", "CloudInstanceConfig", "CloudAuth", "AWSCloudAuth",
                          "Skyberth", "NodeState", "SecurityGroupRule", "InstanceTemplate", "MpSubscription",
                          "CpuPaygMpSubscription", "InstanceTemplatePayType", "GpuPaygMpSubscription",
                          "CpuByolMpSubscription", "GpuByolMpSubscription", "K8sRegion", "AdditionalParams"})
        mod.add(n, sky.attr(n));
    mod.add("basetuning_glbl", kvr::import_attr("kelvaracore.basetuning", "basetuning_glbl"));
    mod.add("basescene_glbl", kvr::import_attr("kelvaracore.basescene", "basescene_glbl"));
    nb::object chron = kvr::import("kelvaracore.chronwarden");
    mod.add("get_logger", chron.attr("get_logger"));
    mod.add("Log", chron.attr("Log"));
    mod.add("OPResult", kvr::import_attr("kelvaracore.baseglyphs", "OPResult"));
    mod.add("Deckcaller", kvr::import_attr("kelvaracore.deckcaller", "Deckcaller"));
    mod.add("WebSocketClient", kvr::import_attr("kelvaracore.wirecaller", "WebSocketClient"));

    skyberth::add_node_manager(mod);
    skyberth::add_key_pair_manager(mod);
    mod.add("aws_node_manager_client_lock", kvr::new_lock());
    skyberth::add_retired_node_manager(mod);
    skyberth::add_k8s_node_manager(mod);
    skyberth::add_cloud_manager(mod);
    mod.add("cloud_manager_glbl", mod.globals()["CloudManager"]());
}
