// kelvaracore.linkledger: the defined connection kinds, the local store of
// saved connections, the provider interface with its two implementations
// (console regions, locally saved connections) and the factory that picks one.
#include "common.hpp"

KVR_MODULE(linkledger, m) {
    kvr::Module mod(m);
    linkledger::set_globals(mod.globals());

    // The names module code sees, imported in this order.
    mod.add("uuid", kvr::import("uuid"));
    nb::object abc = kvr::import("abc");
    mod.add("ABC", abc.attr("ABC"));
    mod.add("abstractmethod", abc.attr("abstractmethod"));
    mod.add("Enum", kvr::import_attr("enum", "Enum"));
    nb::object typing = kvr::import("typing");
    for (const char *n : {"List", "Optional", "Tuple"}) mod.add(n, typing.attr(n));
    mod.add("ConnConf", kvr::import_attr("kelvaracore.api_base", "ConnConf"));
    nb::object sky = kvr::import("kelvaracore.skyframe");
    for (const char *n : {"CloudRegion", "K8sRegion", "AWSRegion", "DefinedConnection", "ModelsConnection",
                          "WorkflowsConnection", "ExperimentConnection", "ObservabilityConnection",
                          "AppsConnection"})
        mod.add(n, sky.attr(n));
    mod.add("cloud_manager_glbl", kvr::import_attr("kelvaracore.skyberth", "cloud_manager_glbl"));
    mod.add("DefinedConnectionConfiguration",
            kvr::import_attr("kelvaracore.conf_model", "DefinedConnectionConfiguration"));
    mod.add("basetuning_glbl", kvr::import_attr("kelvaracore.basetuning", "basetuning_glbl"));
    nb::object chron = kvr::import("kelvaracore.chronwarden");
    mod.add("get_logger", chron.attr("get_logger"));
    mod.add("Log", chron.attr("Log"));
    mod.add("OPResult", kvr::import_attr("kelvaracore.baseglyphs", "OPResult"));
    mod.add("Deckcaller", kvr::import_attr("kelvaracore.deckcaller", "Deckcaller"));

    linkledger::add_local_store(mod);
    linkledger::add_connection_type(mod);
    linkledger::add_provider_base(mod);
    linkledger::add_k8s_provider(mod);
    linkledger::add_local_provider(mod);
    linkledger::add_factory(mod);
}
