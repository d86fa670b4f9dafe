// The key-pair interface and the node manager of the retired cloud provider.
// Every operation of the retired manager refuses with a system error once its
// arguments are accepted; its constructor sets up the base first.
#include "common.hpp"

namespace skyberth {

namespace {

// Takes the whole kvr::Call instead of separate arguments, so the body does not depend on the
// parameter list it is registered with. Because of [[noreturn]], retired() must leave by
// exception: coming back from here would be undefined behaviour.
[[noreturn]] void refuse_images(const kvr::Call &) { retired("AWS AMI images are retired."); }
[[noreturn]] void refuse_launch(const kvr::Call &) { retired("This functionality is retired"); }

// No instance is ever completed: after the base has run, retired() ends the call. The last two
// parameters, auth and username, are part of the signature but are not read.
[[noreturn]] void retired_init(nb::handle self, nb::handle region, nb::handle, nb::handle) {
    // Called on the class, so self is passed by hand. An error raised by the base leaves first and
    // hides the refusal.
    kvr::g("NodeManager").attr("__init__")(self, region);
    retired();
}

}  // namespace

// Has to run before add_retired_node_manager, which reads CloudKeyPairManager by name while it
// builds its list of bases.
void add_key_pair_manager(kvr::Module &m) {
    kvr::ClassBuilder c = kvr::abstract_class(m, "CloudKeyPairManager");
    c.doc("The key-pair operations of a cloud provider.");
    c.def_abstract("create_key_pair", "(self, key_pair_name: str, username: Optional[str]) -> Tuple[Optional[str], OPResult]",
                   kvr::nothing);
    c.def_abstract("delete_key_pair", "(self, key_pair_name: str)", kvr::nothing);
    c.finish();
}

void add_retired_node_manager(kvr::Module &m) {
    // Both bases are looked up right here, so both names must be bound by now. Their order sets
    // the method resolution order: NodeManager is searched before CloudKeyPairManager.
    kvr::ClassBuilder c(m, "AWSNodeManager", nb::make_tuple(kvr::g("NodeManager"), kvr::g("CloudKeyPairManager")));
    c.doc("The node manager of the retired cloud provider (every operation is refused).");
    // A class attribute, so it can be read from the class itself although no instance can be made.
    c.attr("kelvara_security_group_name", nb::str("kelvara-security-group"));
    c.def("__init__", "(self, region: CloudRegion, auth: AWSCloudAuth, username: str)",
          retired_init);
    // Static, so it can be called without an instance and has to refuse by itself instead of
    // relying on __init__.
    c.def_static("_create_session", "(auth: AWSCloudAuth)", refuse);
    c.def("_get_client", "(self)", refuse);
    c.def("list_instance_templates",
          "(self, service_type: Optional[str] = 'cloud_worker') -> Tuple[List[InstanceTemplate], OPResult]",
          refuse_images);
    c.def("launch_node",
          "(self, instance_type_def: CloudInstanceTypeDef, instance_config: CloudInstanceConfig, "
          "auto_shut_down_minutes: Optional[int] = None, service_type: str = 'cloud_worker', "
          "network_protocol: Optional[str] = None, additional_params: Optional[AdditionalParams] = None) "
          "-> Tuple[Optional[Skyberth], OPResult]",
          refuse_launch);
    c.def("list_instances",
          "(self, service_type: Optional[str] = None) -> Tuple[Optional[List[Skyberth]], OPResult]", refuse);
    c.def("start_node", "(self, instance_id: str, wait_until_cloud_provider_ready: bool = False, reboot: bool = False)",
          refuse);
    c.def("stop_node", "(self, instance_id: str)", refuse);
    // The trailing *args and **kwargs accept surplus arguments, so a call that passes extras still
    // ends in the refusal and not in an argument error.
    c.def("terminate_node", "(self, instance_id: str, stop_reason: Optional[str] = None, *args, **kwargs) -> OPResult",
          refuse);
    // This and delete_key_pair override the abstract pair of CloudKeyPairManager; keep the
    // signatures in step with the ones declared there.
    c.def("create_key_pair", "(self, key_pair_name: str, username: Optional[str]) -> Tuple[Optional[str], OPResult]",
          refuse);
    c.def("delete_key_pair", "(self, key_pair_name: str)", refuse);
    c.def("_get_default_vpc_id", "(self) -> str", refuse);
    c.def("_get_security_group_id", "(self, name: str) -> Optional[str]", refuse);
    c.def("_create_security_group", "(self, name: str) -> str", refuse);
    c.def("_list_inbound_security_group_rules", "(self, security_group_id: str) -> List[SecurityGroupRule]", refuse);
    c.def("_add_inbound_security_group_rules", "(self, security_group_id: str, rules: List[SecurityGroupRule])",
          refuse);
    c.def("list_instance_types", "(self) -> Tuple[List[CloudInstanceTypeDef], OPResult]", refuse);
    c.def("_check_and_get_security_group_id", "(self) -> str", refuse);
    c.def("_add_not_existing_inbound_rules", "(self, security_group_id: str)", refuse);
    c.finish();
}

}  // namespace skyberth
