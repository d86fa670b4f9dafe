// kelvaracore.skyframe: the cloud data model. Regions, worker sizes, launch
// configurations, credentials, node states and launch parameters; worker
// node records, security group rules, worker images, pay types and defined
// connections. Classes are defined in this order.
#include "connections.hpp"
#include "instances.hpp"
#include "launch.hpp"
#include "nodes.hpp"
#include "regions.hpp"
#include "templates.hpp"

KVR_MODULE(skyframe, m) {
    kvr::Module mod(m);
    skyframe::set_namespace(mod.globals());
    // Bound in this order while the module loads; a failure ends the load.
    mod.add("base64", kvr::import("base64"));
    mod.add("os", kvr::import("os"));
    mod.add("datetime", kvr::import_attr("datetime", "datetime"));
    mod.add("hashlib", kvr::import("hashlib"));
    mod.add("threading", kvr::import("threading"));
    mod.add("ABC", kvr::import_attr("abc", "ABC"));
    mod.add("abstractmethod", kvr::import_attr("abc", "abstractmethod"));
    mod.add("Enum", kvr::import_attr("enum", "Enum"));
    for (const char *name : {"Optional", "Union", "Any", "cast"}) mod.add(name, kvr::import_attr("typing", name));
    mod.add("uuid4", kvr::import_attr("uuid", "uuid4"));
    mod.add("UUID", kvr::import_attr("uuid", "UUID"));
    for (const char *name : {"WorkerFileConnConf", "ConnConf", "ConnConfFactory"})
        mod.add(name, kvr::import_attr("kelvaracore.api_base", name));
    mod.add("K8sConfig", kvr::import_attr("kelvaracore.api_k8s", "K8sConfig"));
    mod.add("DefinedConnectionConfiguration",
            kvr::import_attr("kelvaracore.conf_model", "DefinedConnectionConfiguration"));
    mod.add("basetuning_glbl", kvr::import_attr("kelvaracore.basetuning", "basetuning_glbl"));
    mod.add("Chronwarden", kvr::import_attr("kelvaracore.chronwarden", "Chronwarden"));
    mod.add("K8sTokenManager", kvr::import_attr("kelvaracore.badgewarden", "K8sTokenManager"));
    mod.add("SysCmd", kvr::import_attr("kelvaracore.wirepact", "SysCmd"));

    skyframe::add_regions(mod);            // CloudRegion, AWSRegion, LocalRegion, K8sRegion
    skyframe::add_region_list(mod);        // CloudRegions
    skyframe::add_instances(mod);          // CloudInstanceFamily, CloudInstanceTypeDef, static_init, CloudInstances
    skyframe::add_instance_config(mod);    // CloudInstanceConfig
    skyframe::add_cloud_auth(mod);         // CloudAuth, LocalCloudAuth, AWSCloudAuth, CloudAuthFactory
    skyframe::add_node_state(mod);         // NodeState
    skyframe::add_additional_params(mod);  // AdditionalParams
    skyframe::add_nodes(mod);              // Skyberth, LocalSkyberth, AWSSkyberth, K8sSkyberth
    skyframe::add_templates(mod);          // SecurityGroupRule(s), pay and subscription types, InstanceTemplate
    skyframe::add_connections(mod);        // DefinedConnection and its seven kinds
}
