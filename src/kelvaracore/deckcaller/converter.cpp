// K8sResponseConverter: console reply records to the package's records, and
// failed replies to error OPResults. Reply objects are read key by key: a
// required key is an item lookup (a missing one raises KeyError naming it),
// optional keys fall back as each record says, and flags are true only for
// a value whose lower-cased text is "true".
#include "common.hpp"

#include <kvr/api_errors.hpp>

namespace deckcaller {

namespace {

// d.get(key) without a default.
nb::object dict_get(nb::handle d, const char *key) { return d.attr("get")(key); }

// For required keys: a missing one raises KeyError, and other types are turned into text, so 7
// becomes "7".
nb::object text_of(nb::handle d, const char *key) { return to_str(item(d, key)); }

// The key's value when present and true, else "".
nb::object value_or_empty(nb::handle d, const char *key) {
    nb::object v = dict_get(d, key);
    return truthy(v) ? v : nb::object(nb::str(""));
}

// The test for a true value comes before the conversion, so a number 0 gives "" and not "0", while
// 2 gives "2".
nb::object text_or_empty(nb::handle d, const char *key) { return to_str(value_or_empty(d, key)); }

// Missing, null, empty and the number 0 all give None; other values go through to_int, so 5 stays
// 5.
nb::object whole_or_none(nb::handle d, const char *key) {
    nb::object v = dict_get(d, key);
    return truthy(v) ? kvr::to_int(v) : nb::none();
}

// An absent key is simply false, so records can leave out flags that are not set.
bool flag_of(nb::handle d, const char *key) { return contains(d, key) && flag(item(d, key)); }

// The key itself is required here and raises KeyError when missing; only its value may be null or
// empty. value_or_none below accepts a missing key too.
nb::object text_or_none(nb::handle d, const char *key) {
    nb::object v = item(d, key);
    return truthy(v) ? nb::object(to_str(v)) : nb::none();
}

// Keeps the value's type, and makes a missing key and an empty value look the same to the caller.
nb::object value_or_none(nb::handle d, const char *key) {
    nb::object v = dict_get(d, key);
    return truthy(v) ? v : nb::none();
}

// Calls Python's own float, so both 4 and "4" give 4.0, and text that is no number raises
// ValueError.
nb::object as_float(nb::handle v) { return kvr::ClassBuilder::builtin("float")(v); }

// Converted versions, drafts left out.
nb::object versions(nb::handle self, nb::handle d, const char *key, const char *converter) {
    nb::list out;
    if (!contains(d, key)) return out;
    // Looked up on self by name, so a subclass that replaces the version converter is respected.
    nb::object convert = self.attr(converter);
    for (nb::handle v : item(d, key)) {
        // A version without the draft key counts as released. The remaining ones keep the order of
        // the reply.
        if (contains(v, "draft") && flag(item(v, "draft"))) continue;
        out.append(convert(v));
    }
    return out;
}

// One reader for both deployment records, since they share all keys but one. app selects the
// record and whether db_enabled is read; key and name are required, and the rest fall back to ""
// or false.
nb::object deployment(nb::handle d, bool app) {
    bool startup_script = flag_of(d, "startup_script");
    bool db_enabled = app && flag_of(d, "db_enabled");
    nb::object key = text_of(d, "key");
    nb::object name = text_of(d, "name");
    nb::object worker_type = value_or_empty(d, "worker_type");
    nb::object scaling = text_or_empty(d, "scaling");
    nb::object custom_image = value_or_empty(d, "custom_image");
    // The model record is built without db_enabled, even if the reply happens to contain that key.
    if (!app)
        return kvr::g(KVR_S("ModelDeployment"))(nb::arg("key") = key, nb::arg("name") = name,
                                                nb::arg("worker_type") = worker_type, nb::arg("scaling") = scaling,
                                                nb::arg("startup_script") = startup_script,
                                                nb::arg("custom_image") = custom_image);
    return kvr::g(KVR_S("AppDeploymentSetting"))(nb::arg("key") = key, nb::arg("name") = name,
                                                 nb::arg("worker_type") = worker_type, nb::arg("scaling") = scaling,
                                                 nb::arg("startup_script") = startup_script,
                                                 nb::arg("custom_image") = custom_image,
                                                 nb::arg("db_enabled") = db_enabled);
}

// Builds the worker record from one pod. Required keys raise when missing, whereas a missing
// service type or an unreadable creation time is logged and replaced, so such a pod still shows
// up.
nb::object convert_pod(nb::handle self, nb::handle pod, nb::handle port, nb::handle region, nb::handle badgewarden,
                       nb::handle instance_config, nb::handle additional_params) {
    nb::object logger = self.attr("logger");
    nb::object name = item(pod, "name");
    // display_name wins by being present, whatever its value; name must exist even then, because
    // it is read first.
    if (contains(pod, "display_name")) name = item(pod, "display_name");
    nb::object wn_type = item(pod, "wn_type");
    // Writes into the nested dict of the reply, so the caller's pod is changed too, and the later
    // lookup of wn_type sees the added key.
    if (!contains(wn_type, "default")) wn_type["default"] = false;
    nb::object service_type;
    if (contains(pod, "service_type")) {
        service_type = text_of(pod, "service_type");
    } else {
        service_type = nb::str("cloud_worker");
        kvr::log(logger, "warning",
                 fcat({nb::str("Unknown service_type for pod "), name, nb::str(". Defaulting to cloud_worker")}));
    }
    nb::object creation_time = nb::none();
    if (contains(pod, "creation_time")) {
        nb::object text = text_of(pod, "creation_time");
        // Only the parsing is guarded: on failure creation_time keeps the None set above and the
        // text is logged.
        kvr::try_except([&]() { creation_time = kvr::g(KVR_S("dateutil_parser")).attr("parse")(text); },
                        [&](nb::python_error &) {
                            kvr::log(logger, "error", fcat({nb::str("Could not parse creation_time: "), text}));
                        });
    }
    nb::object config = nb::borrow(instance_config);
    // Without a given configuration one is made from the pod's container image. container_image is
    // therefore required only in this case, and service_type must be settled before this point.
    if (config.is_none()) {
        kvr::check(contains(pod, "container_image"));
        nb::object image_id = text_of(pod, "container_image");
        nb::object image = kvr::g(KVR_S("InstanceTemplate"))(nb::arg("instance_template_id") = image_id,
                                                             nb::arg("region") = region,
                                                             nb::arg("service_type") = service_type);
        config = kvr::g(KVR_S("CloudInstanceConfig"))(nb::arg("instance_template") = image);
    }
    kvr::check(contains(pod, "instance_id"));
    nb::object instance_id = text_of(pod, "instance_id");
    kvr::check(contains(pod, "wn_type"));
    // Goes through self and not straight to convert_size, so a replaced size converter takes
    // effect.
    nb::object size = self.attr("convert_worker_node_type_dict_to_instance_type")(item(pod, "wn_type"));
    nb::object job_id = contains(pod, "job_id") ? item(pod, "job_id") : nb::none();
    // Three outcomes: None when the pod does not report readiness, otherwise true or false by the
    // flag rule.
    nb::object ready = contains(pod, "ready") ? nb::object(nb::bool_(flag(item(pod, "ready")))) : nb::none();
    nb::object state = self.attr("convert_pod_state_to_node_state")(item(pod, "state"));
    // The address is the region's host, equal for its pods; the port argument comes from the
    // caller. instance_id below serves as both id and uuid.
    nb::object dns = region.attr("k8s_config").attr("host_dns");
    return kvr::g(KVR_S("K8sSkyberth"))(nb::arg("region") = region, nb::arg("instance_id") = instance_id,
                                        nb::arg("instance_type_def") = size, nb::arg("uuid") = instance_id,
                                        nb::arg("name") = name, nb::arg("dns_address") = dns, nb::arg("port") = port,
                                        nb::arg("badgewarden") = badgewarden, nb::arg("state") = state,
                                        nb::arg("instance_config") = config,
                                        nb::arg("additional_params") = additional_params,
                                        nb::arg("service_type") = service_type,
                                        nb::arg("creation_time") = creation_time,
                                        nb::arg("job_id") = job_id, nb::arg("ready") = ready);
}

// Core counts and memory pass through float, so the text "0.5" and the number 0.5 give the same
// size. A size without gpus gets 0.0, and absent flags are false.
nb::object convert_size(nb::handle d) {
    nb::object gpus = contains(d, "gpus") ? as_float(item(d, "gpus")) : nb::object(nb::float_(0.0));
    bool dflt = contains(d, "default") && flag(item(d, "default"));
    bool distributed = contains(d, "distributed") && flag(item(d, "distributed"));
    // Read one after the other (C++ leaves the order of call arguments open),
    // so a faulty size reports its first bad key.
    nb::object name = item(d, "name");
    nb::object cpu_cores = as_float(item(d, "cpu_cores"));
    nb::object memory_gb = as_float(item(d, "memory_gb"));
    // Power, discount, disk, network and the two lists are not read from the reply; they get fixed
    // neutral values.
    return kvr::g(KVR_S("CloudInstanceTypeDef"))(
        nb::arg("cloud") = "k8s", nb::arg("instance_type") = name, nb::arg("power") = 0.0,
        nb::arg("cpu_cores") = cpu_cores, nb::arg("memory_gb") = memory_gb,
        nb::arg("gpu_cores") = gpus, nb::arg("local_ssd") = nb::none(), nb::arg("network") = nb::none(),
        nb::arg("instance_family_list") = nb::list(), nb::arg("available_regions") = nb::list(),
        nb::arg("discount") = 0.0, nb::arg("default") = dflt, nb::arg("distributed") = distributed);
}

// The url is both the template's id and the source of what the reply may leave out.
// "repo/img-gpu:1.2" without a name gives the name "repo/img-gpu" and is_gpu true.
nb::object convert_template(nb::handle d, nb::handle region) {
    nb::object script_b64 = dict_get(d, "startup_script_b64");
    nb::object script = nb::str("");
    if (truthy(script_b64))
        script = kvr::text_from_b64(script_b64);
    // A template without an order gets -1000000, which in an ascending sort puts it before those
    // with ordinary numbers.
    nb::object order = contains(d, "order") ? item(d, "order") : nb::object(nb::int_(-1000000));
    nb::object url = text_of(d, "url");
    // Decided by the url text alone; no field of the reply can override it.
    bool is_gpu = contains(url, nb::str("-gpu"));
    nb::object name = contains(d, "name") ? text_of(d, "name") : nb::object(url.attr("split")(":")[0]);
    nb::object description = value_or_empty(d, "description");
    nb::object service_type = contains(d, "service_type") ? item(d, "service_type") : nb::object(nb::str("cloud_worker"));
    // These three keys must be present, but their values pass through unchanged, so null arrives
    // as None.
    nb::object version = item(d, "version"), min_app = item(d, "min_app_version"), rec_app = item(d, "rec_app_version");
    // created_date is the moment of conversion and not a date from the console, so converting the
    // same reply twice can give different values.
    return kvr::g(KVR_S("InstanceTemplate"))(
        nb::arg("instance_template_id") = url, nb::arg("region") = region, nb::arg("name") = name,
        nb::arg("product_pay_type") = kvr::g(KVR_S("InstanceTemplatePayType")).attr("DEV"),
        nb::arg("created_date") = kvr::now_hook(), nb::arg("is_gpu") = is_gpu,
        nb::arg("version") = version, nb::arg("min_app_version") = min_app, nb::arg("rec_app_version") = rec_app,
        nb::arg("startup_script") = script, nb::arg("order") = order, nb::arg("description") = description,
        nb::arg("service_type") = service_type);
}

// Builds the connection's key as prefix, tree path and name, then its configuration object. With
// prefix "Connections", tree path "team/" and name "db" the key is "Connections/team/db".
nb::object convert_conn(nb::handle d, nb::handle region, nb::handle key_prefix) {
    nb::object key = text_of(d, "name");
    if (contains(d, "tree_path")) {
        nb::object tree = item(d, "tree_path");
        if (truthy(tree)) {
            nb::object folder = to_str(tree);
            // Adds the slash only where it is missing, so "team" and "team/" lead to the same key.
            if (!truthy(folder.attr("endswith")("/"))) folder = fcat({folder, nb::str("/")});
            key = fcat({folder, key});
        }
    }
    if (!key_prefix.is_none() && truthy(key_prefix)) {
        nb::object lead = fcat({key_prefix, nb::str("/")});
        // A key already under the prefix is left alone: tree path "Connections/team" does not
        // become "Connections/Connections/team".
        if (!truthy(key.attr("startswith")(lead))) key = fcat({lead, key});
    }
    bool can_write = flag_of(d, "can_write");
    nb::object kind = kvr::g(KVR_S("KVRConn")).attr("from_value")(item(d, "connection_type"));
    // This function is static and has no self, so the class hook is reached through the module's
    // K8sResponseConverter.
    nb::object cls = kvr::g(KVR_S("K8sResponseConverter")).attr("_get_conn_conf_class")(kind);
    nb::object uuid = text_of(d, "uuid");
    nb::object conf;
    if (contains(d, "conn_conf")) {
        nb::object given = item(d, "conn_conf");
        nb::object fields = cls.attr("model_fields");
        nb::dict picked;
        for (nb::handle pair : given.attr("items")()) {
            nb::object k = pair[0], v = pair[1];
            // Keys that the configuration class does not declare are dropped before validation, so
            // an extra key sent by the console cannot make a class that forbids unknown fields
            // fail.
            if (contains(fields, k)) picked[k] = v;
        }
        conf = cls.attr("model_validate")(picked);
        // Set after validation, so the record's own uuid replaces one given inside conn_conf.
        conf.attr("uuid") = uuid;
    } else {
        // Without conn_conf the object is made from the uuid alone, so it works only for classes
        // whose other fields have defaults.
        conf = cls(nb::arg("uuid") = uuid);
    }
    // The filler text takes the place of a missing owner, so the comparison below also has a
    // string to work with.
    nb::object owner = contains(d, "owner_email") ? text_of(d, "owner_email") : nb::object(nb::str("?@?.?"));
    nb::object email = region.attr("k8s_config").attr("email");
    // Editable means that the owner's address equals the region user's exactly, including case.
    // can_write is a separate flag from the reply and does not affect it.
    bool editable = owner.equal(email);
    return kvr::g(KVR_S("DefinedConnection"))(nb::arg("uuid") = uuid, nb::arg("conn_conf") = conf, nb::arg("key") = key,
                                              nb::arg("region") = region, nb::arg("can_write") = can_write,
                                              nb::arg("editable") = editable, nb::arg("owner_email") = owner);
}

nb::object convert_ext_svc(nb::handle self, nb::handle d) {
    nb::object logger = self.attr("logger");
    nb::object kind;
    // False covers two cases: a kind that from_value gives as empty is a warning, and an
    // exception, including a missing service_type key, is an error. Both end in None, so a caller
    // can skip one service and keep the others.
    bool known = kvr::try_except(
        [&]() {
            kind = kvr::g(KVR_S("ExternalServiceType")).attr("from_value")(item(d, "service_type"));
            if (truthy(kind)) return true;
            kvr::log(logger, "warning",
                     fcat({nb::str("Could not convert add-on dict "), to_str(d), nb::str(". Ignoring service.")}));
            return false;
        },
        [&](nb::python_error &) {
            kvr::log(logger, "error", fcat({nb::str("Could not convert add-on dict "), to_str(d)}), true);
            return false;
        });
    if (!known) return nb::none();
    nb::object url = value_or_none(d, "url"), oauth = value_or_none(d, "oauth_key"),
               db = value_or_none(d, "db_key"), obj = value_or_none(d, "obj_key"), git = value_or_none(d, "git_key");
    nb::object configuration = nb::none();
    if (contains(d, "configuration")) {
        nb::object c = item(d, "configuration");
        // The configuration arrives as JSON text inside the JSON reply. This parse lies outside
        // the guard above, so malformed text raises to the caller.
        if (truthy(c)) configuration = kvr::g(KVR_S("json")).attr("loads")(c);
    }
    nb::object types = kvr::g(KVR_S("ExternalServiceType"));
    // Stays null when no row below matches; the service then becomes a plain ExternalService.
    const char *cls_name = nullptr;
    // Pairs of a kind's member name and the record class for it. A new dedicated record needs a
    // row here and its name in the list of add_lazy_names.
    const std::pair<const char *, const char *> kinds[] = {{"AIRFLOW", "WorkflowService"},
                                                          {"MLFLOW", "ExperimentService"},
                                                          {"GRAFANA", "ObservabilityService"},
                                                          {"SUPERSET", "SupersetService"},
                                                          {"HARBOR", "HarborService"},
                                                          {"GITEA", "GiteaService"}};
    for (auto &[member, name] : kinds) {
        if (eq(kind, types.attr(member))) {
            cls_name = name;
            break;
        }
    }
    // Read only after the kind is known, so an unknown service without key or name gives None
    // instead of KeyError.
    nb::object key = text_of(d, "key");
    nb::object name = text_of(d, "name");
    // The dedicated classes are not given service_type, because the class itself already says the
    // kind; the general record below needs it.
    if (cls_name)
        return kvr::g(cls_name)(nb::arg("key") = key, nb::arg("name") = name, nb::arg("url") = url,
                                nb::arg("oauth_key") = oauth, nb::arg("db_key") = db, nb::arg("obj_key") = obj,
                                nb::arg("git_key") = git, nb::arg("configuration") = configuration);
    return kvr::g(KVR_S("ExternalService"))(nb::arg("key") = key, nb::arg("service_type") = kind,
                                            nb::arg("name") = name, nb::arg("url") = url, nb::arg("oauth_key") = oauth,
                                            nb::arg("db_key") = db, nb::arg("obj_key") = obj, nb::arg("git_key") = git,
                                            nb::arg("configuration") = configuration);
}

// The host clients' error result, with the console's two rules: the reply
// logged first (unless log_error is false), and a capacity error the user's.
nb::object exception_op_result(nb::handle self, nb::handle response, nb::handle msg, nb::handle details,
                               nb::handle log_error) {
    kvr::OpResultRules rules;
    // get_secret passes false here for replies that are not ok, to get the result without a log
    // record.
    rules.log_error = truthy(log_error);
    rules.capacity_is_user_error = true;
    return kvr::error_op_result(self, response, msg, details, rules);
}

nb::object get_response_err_details(nb::handle response, nb::handle msg, nb::handle details) {
    auto r = kvr::response_err_details(response, msg, details);
    // Hands the C++ pair over as a Python tuple of message and details, in that order.
    return nb::make_tuple(r.first, r.second);
}

nb::object convert_model_prefix(nb::handle d) {
    // The declarations run from left to right, so a record lacking both keys reports "key" first.
    nb::object key = text_of(d, "key"), prefix = text_of(d, "prefix");
    return kvr::g(KVR_S("ModelPrefix"))(nb::arg("key") = key, nb::arg("prefix") = prefix);
}

nb::object convert_app_prefix(nb::handle d) {
    nb::object key = text_of(d, "key"), prefix = text_of(d, "prefix");
    // These are optional: absent texts become "", and an absent sort_order becomes None.
    nb::object visible = value_or_empty(d, "visible_name"), desc = value_or_empty(d, "description"),
               icon = value_or_empty(d, "icon"), order = whole_or_none(d, "sort_order");
    bool extra = flag_of(d, "has_extra_conf");
    return kvr::g(KVR_S("AppPrefix"))(nb::arg("key") = key, nb::arg("prefix") = prefix,
                                      nb::arg("visible_name") = visible, nb::arg("description") = desc,
                                      nb::arg("icon") = icon, nb::arg("sort_order") = order,
                                      nb::arg("has_extra_conf") = extra);
}

// The versions are converted first, so a faulty version is reported before a missing id or name. A
// record without model_versions gets an empty list, while model_prefix is required.
nb::object convert_model_meta(nb::handle self, nb::handle d) {
    nb::object vs = versions(self, d, "model_versions", "convert_model_version_dict_to_model_version");
    nb::object id = kvr::to_int(item(d, "id"));
    nb::object name = text_of(d, "name");
    nb::object prefix = self.attr("convert_model_prefix_dict_to_model_prefix")(item(d, "model_prefix"));
    return kvr::g(KVR_S("ModelMeta"))(nb::arg("model_id") = id, nb::arg("name") = name,
                                      nb::arg("model_prefix") = prefix, nb::arg("model_versions") = vs);
}

// Reads id, name and prefix before the versions, the other way round from the model converter,
// which decides the error shown when several keys are faulty. The prefix and version converters
// are reached through self.
nb::object convert_app_meta(nb::handle self, nb::handle d) {
    nb::object id = kvr::to_int(item(d, "id"));
    nb::object name = text_of(d, "name");
    nb::object prefix = self.attr("convert_app_prefix_dict_to_app_prefix")(item(d, "app_prefix"));
    nb::object vs = versions(self, d, "app_versions", "convert_app_version_dict_to_app_version");
    nb::object visible = value_or_empty(d, "visible_name"), desc = value_or_empty(d, "description"),
               owner = value_or_empty(d, "owner_email"), icon = value_or_empty(d, "icon"),
               order = whole_or_none(d, "sort_order");
    bool extra = flag_of(d, "has_extra_conf"), secrets = flag_of(d, "has_secrets");
    return kvr::g(KVR_S("AppMeta"))(nb::arg("app_id") = id, nb::arg("name") = name, nb::arg("app_prefix") = prefix,
                                    nb::arg("app_versions") = vs, nb::arg("visible_name") = visible,
                                    nb::arg("description") = desc, nb::arg("owner_email") = owner,
                                    nb::arg("icon") = icon, nb::arg("sort_order") = order,
                                    nb::arg("has_extra_conf") = extra, nb::arg("has_secrets") = secrets);
}

// The version records of apps and models: one row per kind.
struct VersionKind {
    // method is the Python name to register and record the module global to build.
    // deployment_converter is looked up on self, and deployment_field serves both as the key in
    // the reply and as the record's keyword, so the two must stay equal.
    const char *method, *record, *deployment_converter, *deployment_field;
};

// The methods registered in add_converter keep pointers to these rows, so the table has to live as
// long as the module; at namespace scope it does.
const VersionKind VERSION_KINDS[] = {
    {"convert_app_version_dict_to_app_version", "AppMetaVersion",
     "convert_app_deployment_setting_dict_to_app_deployment_setting", "app_deployment_setting"},
    {"convert_model_version_dict_to_model_version", "ModelMetaVersion",
     "convert_model_deployment_dict_to_model_deployment", "model_deployment"},
};

// Drafts are not filtered here but in versions, so a direct call converts a draft as well. A
// missing deployment raises KeyError.
nb::object convert_version(const VersionKind &k, nb::handle self, nb::handle d) {
    nb::object id = kvr::to_int(item(d, "id"));
    nb::object version = text_of(d, "version");
    nb::object depl = self.attr(k.deployment_converter)(item(d, k.deployment_field));
    // The stage key must be there, but null or "" gives None.
    nb::object stage = text_or_none(d, "stage");
    return kvr::g(k.record)(nb::arg("version_id") = id, nb::arg("version") = version,
                            nb::arg(k.deployment_field) = depl, nb::arg("stage") = stage);
}

}  // namespace

void add_converter(kvr::Module &m) {
    kvr::ClassBuilder c(m, "K8sResponseConverter");
    c.doc("Turns console replies into records, and failed replies into error OPResults.");
    // Evaluated once, when the class is built, and shared by its instances. get_logger and Log
    // must be available from the module by then.
    c.attr("logger", kvr::g(KVR_S("get_logger"))(kvr::g(KVR_S("Log")).attr("CORE")));
    c.def("convert_pod_dict_to_skyberth",
          "(self, pod: dict, port: int, region: K8sRegion, badgewarden: K8sTokenManager, "
          "instance_config: Optional[CloudInstanceConfig] = None, additional_params: Optional[AdditionalParams] = None) "
          "-> K8sSkyberth",
          convert_pod);
    c.def_static("convert_pod_state_to_node_state", "(pod_state) -> NodeState",
                 [](nb::handle s) { return kvr::g(KVR_S("NodeState")).attr("from_k8s_value")(s); });
    // Static methods can still be found on an instance, which is how convert_pod reaches this one
    // and the state converter through self.
    c.def_static("convert_worker_node_type_dict_to_instance_type", "(wn_type_dict: dict) -> CloudInstanceTypeDef",
                 convert_size);
    c.def_static("convert_worker_node_template_dict_to_instance_template",
                 "(wn_template_dict: dict, region: CloudRegion) -> InstanceTemplate", convert_template);
    c.def_static("convert_conn_dict_to_defined_connection",
                 "(conn_dict: dict, region: K8sRegion, key_prefix: Optional[str] = None) -> DefinedConnection",
                 convert_conn);
    c.def_static("_get_conn_conf_class", "(conn_type: KVRConn)",
                 [](nb::handle t) { return kvr::g(KVR_S("ConnConfClassFactory")).attr("get_conn_conf_class")(t); });
    c.def_static("get_response_err_details", "(response, msg: str = '', details: str = '') -> Tuple[str, str]",
                 get_response_err_details);
    c.def("get_exception_op_result",
          "(self, response, msg: str = '', details: str = '', log_error: bool = True) -> OPResult",
          exception_op_result);
    c.def_static("convert_model_prefix_dict_to_model_prefix", "(model_prefix_dict: dict) -> ModelPrefix",
                 convert_model_prefix);
    c.def_static("convert_app_prefix_dict_to_app_prefix", "(app_prefix_dict: dict) -> AppPrefix", convert_app_prefix);
    c.def("convert_model_dict_to_model_meta", "(self, model_dict: dict) -> ModelMeta", convert_model_meta);
    c.def("convert_app_dict_to_app_meta", "(self, app_dict: dict) -> AppMeta", convert_app_meta);
    // Registers one method per table row. The names in the rows are the ones that
    // convert_model_meta and convert_app_meta pass to versions, so change them together.
    for (const VersionKind &k : VERSION_KINDS)
        c.def(k.method, "(self, version_dict: dict) -> " + std::string(k.record),
              [k = &k](nb::handle self, nb::handle d) { return convert_version(*k, self, d); });
    // Model and app deployments share one function; the fixed flag here and in the next
    // registration is all that separates them.
    c.def_static("convert_model_deployment_dict_to_model_deployment", "(model_depl_dict: dict) -> ModelDeployment",
                 [](nb::handle d) { return deployment(d, false); });
    c.def_static("convert_app_deployment_setting_dict_to_app_deployment_setting",
                 "(app_depl_setting_dict: dict) -> AppDeploymentSetting",
                 [](nb::handle d) { return deployment(d, true); });
    c.def("convert_ext_svc_dict_to_external_svc", "(self, ext_svc_dict: dict) -> Optional[ExternalService]",
          convert_ext_svc);
    // Comes last, after the methods and the logger attribute have been added to the builder.
    c.finish();
}

}  // namespace deckcaller
