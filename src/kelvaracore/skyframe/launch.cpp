// Launch records: the launch configuration, cloud credentials, worker node
// states and the additional parameters sent with a launch.
#include "launch.hpp"

namespace skyframe {

namespace {

// Message of the SystemError that ends the AWS profile load. get_ready meets it at once; the two
// key properties, and the dictionary and text forms that read them, meet it when a key is None.
const char *const RETIRED = "AWS AMIs are retired";

[[noreturn]] void retired() { kvr::raise(PyExc_SystemError, RETIRED); }

// AWS credentials: a stored key, or (when it is missing) the retired profile load.
nb::object aws_key(nb::handle self, const char *field) {
    // The field is the underscored storage name. Reading the public name here would enter the
    // property that called this function and recurse.
    nb::object v = self.attr(field);
    // Only None counts as missing, so an empty string is returned as it stands.
    if (v.is_none()) {
        // The load is looked up on the object, so a subclass may supply one that fills the fields.
        // That is why the field is read again afterwards; with the method defined below, the call
        // raises and the second read is not reached.
        self.attr(KVR_S("_populate_keys_from_profile"))();
        v = self.attr(field);
    }
    return v;
}

// Scans the members in definition order and returns the first match. With a field name it compares
// that attribute of each member, and with a null field the member itself. The value is not checked
// beforehand, so None would match the first member whose attribute is None.
nb::object node_state_lookup(nb::handle cls, nb::handle value, const char *field, const char *prefix) {
    for (nb::handle member : cls) {
        // A member is itself a str holding its title, so the plain text "Running" equals the
        // RUNNING member, and a member passed in finds itself. Case matters: "running" matches
        // nothing.
        nb::object v = field ? nb::object(member.attr(field)) : nb::borrow(member);
        if (eq(v, value)) return nb::borrow(member);
    }
    // The prefix tells which lookup failed: an AWS lookup of "Gone" reports "AWS state Gone is not
    // a valid Worker state".
    kvr::raise_obj(PyExc_ValueError, fcat({nb::str(prefix), value, nb::str(" is not a valid Worker state")}));
}

// --- CloudInstanceConfig ------------------------------------------------------

void instance_config_init(nb::handle self, nb::handle disk_size, nb::handle settings, nb::handle instance_template,
                          nb::handle name) {
    // The uuid is made here and kept as text, so two configurations built from the same arguments
    // still differ in it.
    self.attr(KVR_S("uuid")) = to_str(kvr::g(KVR_S("uuid4"))());
    self.attr(KVR_S("disk_size")) = disk_size;
    // The dictionary is kept by reference, so later changes made by the caller show in this
    // configuration.
    self.attr(KVR_S("launch_instance_settings")) = settings;
    self.attr(KVR_S("instance_template")) = instance_template;
    self.attr(KVR_S("name")) = name;
}

// --- CloudAuth -------------------------------------------------------------------

nb::object auth_to_dict(nb::handle) { kvr::raise(PyExc_NotImplementedError); }
// Does nothing on purpose: it is the body of the abstract base method and also the concrete one of
// LocalCloudAuth, which has nothing to prepare.
void auth_get_ready(nb::handle) {}
nb::object auth_is_ready(nb::handle) { return nb::none(); }

// The text "local" is what auth_from_dict looks for, so the dictionary {"cloud": "local"} written
// below reads back as a LocalCloudAuth.
void local_auth_init(nb::handle self) { self.attr(KVR_S("cloud")) = nb::str("local"); }

nb::object local_auth_to_dict(nb::handle self) {
    nb::dict d;
    nb::object cloud = self.attr(KVR_S("cloud"));
    d["cloud"] = cloud;
    return d;
}

nb::object local_auth_str(nb::handle) { return nb::str("Local Cloud Auth - none needed"); }

// --- AWSCloudAuth (retired) -------------------------------------------------------
// Keys are never loaded from a profile any more. The text form masks the
// secret access key and the session token.

void aws_auth_init(nb::handle self, nb::handle key_id, nb::handle secret, nb::handle token, nb::handle profile) {
    // auth_from_dict compares the upper-cased cloud text with this value, so the two must stay the
    // same.
    self.attr(KVR_S("cloud")) = nb::str("AWS");
    self.attr(KVR_S("aws_profile")) = profile;
    // The keys go under underscored names because the public names are properties that start the
    // profile load when a key is missing.
    self.attr(KVR_S("_aws_access_key_id")) = key_id;
    self.attr(KVR_S("_aws_secret_access_key")) = secret;
    self.attr(KVR_S("_aws_session_token")) = token;
}

// Goes to the profile load without looking at the stored keys, so it raises SystemError even for
// an object whose is_ready is true.
void aws_auth_get_ready(nb::handle self) { self.attr(KVR_S("_populate_keys_from_profile"))(); }

// Reads the stored fields and not the properties, so asking never starts the profile load. The
// session token plays no part: a key id and a secret are enough.
bool aws_auth_is_ready(nb::handle self) {
    return !kvr::own(self.attr(KVR_S("_aws_access_key_id"))).is_none() &&
           !kvr::own(self.attr(KVR_S("_aws_secret_access_key"))).is_none();
}

nb::object aws_access_key_id(nb::handle self) { return aws_key(self, "_aws_access_key_id"); }
nb::object aws_secret_access_key(nb::handle self) { return aws_key(self, "_aws_secret_access_key"); }
// The token is optional, so None is a valid answer and does not start the profile load as a
// missing key does.
nb::object aws_session_token(nb::handle self) { return self.attr(KVR_S("_aws_session_token")); }

nb::object aws_auth_to_dict(nb::handle self) {
    nb::dict d;
    nb::object cloud = self.attr(KVR_S("cloud"));
    d["cloud"] = cloud;
    // Both keys are read through the properties, so an object lacking one raises here and yields
    // no partial dictionary.
    nb::object key_id = self.attr(KVR_S("aws_access_key_id"));
    d["aws_access_key_id"] = key_id;
    // The secret goes in unmasked, unlike in the text form, because auth_from_dict rebuilds the
    // credentials from this entry. The dictionary must therefore be handled as a credential
    // itself.
    nb::object secret = self.attr(KVR_S("aws_secret_access_key"));
    d["aws_secret_access_key"] = secret;
    // Read from the field, so a missing token is stored as None.
    nb::object token = self.attr(KVR_S("_aws_session_token"));
    d["aws_session_token"] = token;
    nb::object profile = self.attr(KVR_S("aws_profile"));
    d["aws_profile"] = profile;
    return d;
}

// The key id and the profile name appear in clear. Both keys are read before the text is built, so
// printing an object with a missing key raises SystemError.
nb::object aws_auth_str(nb::handle self) {
    nb::object key_id = self.attr(KVR_S("aws_access_key_id"));
    nb::object secret = self.attr(KVR_S("aws_secret_access_key"));  // fails as a missing key does
    (void)secret;
    nb::object profile = self.attr(KVR_S("aws_profile"));
    // The mask stands for the secret access key and the session token, whatever their values.
    nb::str mask(kvr::MASK);
    return fcat({nb::str("aws_access_key_id: "), key_id, nb::str(" - aws_secret_access_key: "), mask,
                 nb::str(" - aws_session_token : "), mask, nb::str(" - aws_profile: "), profile});
}

void populate_keys_from_profile(nb::handle) { retired(); }
// Looks at the profile name alone, so it is true for an object with a profile even when both keys
// are already stored.
bool needs_populating_access_key(nb::handle self) { return !kvr::own(self.attr(KVR_S("aws_profile"))).is_none(); }

// --- CloudAuthFactory ----------------------------------------------------------------

nb::object auth_from_dict(nb::handle d) {
    // The cloud text is compared without regard to case, so "aws" and "AWS" choose the same class.
    nb::object cloud = to_str(item(d, "cloud"));
    if (eq(upper(cloud), nb::str("AWS"))) {
        // All four entries are read before the object is made, so the dictionary needs the full
        // set of names that aws_auth_to_dict writes.
        nb::object key_id = to_str(item(d, "aws_access_key_id"));
        nb::object secret = to_str(item(d, "aws_secret_access_key"));
        nb::object token = to_str(item(d, "aws_session_token"));
        nb::object profile = to_str(item(d, "aws_profile"));
        // The arguments are passed by position and must keep the order of the AWSCloudAuth
        // constructor: key id, secret, token, profile.
        return kvr::g(KVR_S("AWSCloudAuth"))(key_id, secret, token, profile);
    }
    // For the local cloud no entry besides "cloud" is read.
    if (eq(lower_of(cloud), nb::str("local"))) return kvr::g(KVR_S("LocalCloudAuth"))();
    // The message holds the text as it was given, not its upper-cased or lower-cased form.
    kvr::raise_obj(PyExc_SystemError, fcat({nb::str("Unknown cloud "), cloud}));
}

// --- NodeState ----------------------------------------------------------------------

// Members are made from their four texts; the title is the value.
nb::object node_state_new(nb::handle cls, nb::handle title, nb::handle display_title, nb::handle aws_state,
                          nb::handle k8s_state) {
    nb::object str_type = nb::borrow((PyObject *)&PyUnicode_Type);
    // Calls the str constructor directly to make a new object of the enum class. Calling the class
    // itself would look up an existing member instead.
    nb::object obj = str_type.attr("__new__")(cls, title);
    // Enum takes the member's value from here. Without it the value would be derived from all four
    // arguments and not from the title alone.
    obj.attr("_value_") = title;
    obj.attr("display_title") = display_title;
    obj.attr("aws_state") = aws_state;
    obj.attr("k8s_state") = k8s_state;
    return obj;
}

// (name, title, display title, AWS state, Kubernetes state) of each member.
struct NodeStateRow {
    const char *name, *title, *display, *aws, *k8s;
};
// A null means that the platform has no text for the state, so no text from that platform leads to
// the member. Titles must stay unique, because Enum turns a second member with an equal value into
// an alias of the first and iteration then skips it.
const NodeStateRow NODE_STATES[] = {
    {"UNKNOWN", "Unknown", "Unknown", "Unknown", "UNKNOWN"},
    {"PENDING", "Pending", "Pending", "Pending", "PENDING"},
    {"STARTING", "Starting", "Starting", "Starting", nullptr},
    {"RUNNING", "Running", "Running", "Running", "RUNNING"},
    {"STOPPING", "Stopping", "Stopping", "Stopping", nullptr},
    {"SHUTTING_DOWN", "Shutting-down", "Shutting Down", "Shutting-down", "TERMINATING"},
    {"STOPPED", "Stopped", "Stopped", "Stopped", nullptr},
    {"TERMINATED", "Terminated", "Terminated", "Terminated", nullptr},
    {"CAPACITY_NOT_AVAILABLE", "Provisioning", "Provisioning", nullptr, "CAPACITY_NOT_AVAILABLE"},
    {"FAILED", "Failed", "Failed", nullptr, "FAILED"},
};

// Gives the bare title, "Running" and not "NodeState.RUNNING". The node dictionary stores this
// text.
nb::object node_state_str(nb::handle self) { return to_str(kvr::own(self.attr("_value_"))); }

// Applies the format spec to the title, so a member in an f-string reads the same as under str(),
// and a spec such as ">10" pads the title to ten characters.
nb::object node_state_format(nb::handle self, nb::handle spec) {
    nb::object title = to_str(kvr::own(self.attr("_value_")));
    return title.attr("__format__")(spec);
}

// Matches titles, not display titles: "Shutting-down" finds SHUTTING_DOWN, while "Shutting Down"
// raises ValueError.
nb::object node_state_from_value(nb::handle cls, nb::handle value) {
    return node_state_lookup(cls, value, nullptr, "state ");
}
// Only rows with an AWS text can be found by one, so "Provisioning", a title without an AWS text,
// raises ValueError here.
nb::object node_state_from_aws_value(nb::handle cls, nb::handle value) {
    return node_state_lookup(cls, value, "aws_state", "AWS state ");
}
// The Kubernetes texts have their own spelling: "TERMINATING" finds SHUTTING_DOWN, and "Running"
// is refused because the table holds "RUNNING".
nb::object node_state_from_k8s_value(nb::handle cls, nb::handle value) {
    return node_state_lookup(cls, value, "k8s_state", "K8s state ");
}

// --- AdditionalParams -------------------------------------------------------------------

nb::object params_store(nb::handle self) { return self.attr(KVR_S("_additional_params_dict")); }

// Fills in defaults for keys the starting dictionary lacks. A key that is present wins whatever
// its value, even None or false. A given dictionary is used without a copy, so the defaults also
// appear in the caller's object.
void params_init(nb::handle self, nb::handle initial) {
    nb::object store = initial.is_none() ? nb::object(nb::dict()) : nb::borrow(initial);
    // The dictionary must be in place before the first call of set below, because params_set
    // fetches it from this attribute.
    self.attr(KVR_S("_additional_params_dict")) = store;
    nb::object set = self.attr(KVR_S("set"));
    nb::object chron = kvr::g(KVR_S("Chronwarden"));
    if (!has_key(store, "KVR_LOG_LEVEL")) {
        nb::object level = chron.attr(KVR_S("get_default_log_level"))();
        // The INFO level is not written, so a missing KVR_LOG_LEVEL stands for INFO and only a
        // different level travels with the launch.
        if (!eq(level, nb::str("INFO"))) set("KVR_LOG_LEVEL", level);
    }
    if (!has_key(store, "KVR_MODULES_LOG_LEVEL")) {
        nb::object levels = chron.attr(KVR_S("get_modules_log_level"))();
        if (truthy(levels)) set("KVR_MODULES_LOG_LEVEL", levels);
    }
    nb::object conf = kvr::g(KVR_S("basetuning_glbl"));
    // The configuration is read only when the key is absent, and only a true setting is recorded.
    // A false one leaves the key out.
    if (!has_key(store, "bypass_ssl_verification") &&
        truthy(kvr::own(conf.attr(KVR_S("network__bypass_ssl_verification")))))
        set("bypass_ssl_verification", true);
    if (!has_key(store, "GOOGLE_MAPS_API_KEY")) {
        nb::object key = conf.attr(KVR_S("cloud__google_maps_api_key"));
        if (truthy(key)) set("GOOGLE_MAPS_API_KEY", key);
    }
}

void params_set(nb::handle self, nb::handle key, nb::handle value) {
    nb::object store = params_store(self);
    // An existing entry is overwritten. PyObject_SetItem reports failure through its return value
    // and does not throw, so the result has to pass through checked.
    kvr::checked(PyObject_SetItem(store.ptr(), key.ptr(), value.ptr()));
}

// Stores the script as base64 of its UTF-8 bytes, so line breaks, quotes and non-ASCII characters
// travel as one plain ASCII text. For example, "echo hi" is stored as "ZWNobyBoaQ==".
void set_startup_script(nb::handle self, nb::handle script) {
    nb::object data = script.attr(KVR_S("encode"))("utf-8");
    nb::object encoded = kvr::g(KVR_S("base64")).attr(KVR_S("b64encode"))(data).attr(KVR_S("decode"))("utf-8");
    self.attr(KVR_S("set"))("startup_script_b64", encoded);
}

void set_image_pull_policy(nb::handle self, nb::handle policy) {
    // The policy is tested as a Python assertion would be: under -O the test is skipped and any
    // value is stored. The comparison is exact, so "always" is refused.
    if (kvr::assertions_enabled()) {
        nb::list allowed;
        for (const char *p : {"Always", "IfNotPresent", "Never"}) allowed.append(nb::str(p));
        kvr::check(contains(allowed, policy), "image_pull_policy must be either 'Always', 'IfNotPresent', 'Never'");
    }
    nb::object store = params_store(self);
    // The inner dictionary is created only when absent, so image settings made earlier are kept.
    if (!has_key(store, "image_conf_dict")) self.attr(KVR_S("set"))("image_conf_dict", nb::dict());
    nb::object conf = item(store, "image_conf_dict");
    // Writes into the inner dictionary in place. If set_image_conf_dict supplied it, the caller's
    // own object gains the pull policy too.
    kvr::checked(PyObject_SetItem(conf.ptr(), nb::str("pull_policy").ptr(), policy.ptr()));
}

// A false value is stored as well. An AdditionalParams built later on the same dictionary finds
// the key present and does not apply the configured default.
void set_bypass_ssl_verification(nb::handle self, nb::handle bypass) {
    self.attr(KVR_S("set"))("bypass_ssl_verification", bypass);
}
// The presence of this key, whatever it holds, makes the node's is_distributed true.
void set_distributed_conf_dict(nb::handle self, nb::handle d) { self.attr(KVR_S("set"))("distributed_conf_dict", d); }
// Replaces the whole inner dictionary, so a pull policy set earlier is lost unless the new one
// holds it. Call this before set_image_pull_policy.
void set_image_conf_dict(nb::handle self, nb::handle d) { self.attr(KVR_S("set"))("image_conf_dict", d); }

}  // namespace

void add_instance_config(kvr::Module &m) {
    kvr::ClassBuilder c(m, "CloudInstanceConfig");
    c.doc("The launch configuration of one worker.");
    c.def("__init__",
          "(self, disk_size: Optional[int] = None, launch_instance_settings: Optional[dict] = None, "
          "instance_template: Optional[InstanceTemplate] = None, name: Optional[str] = None)",
          instance_config_init);
    c.finish();
}

void add_cloud_auth(kvr::Module &m) {
    kvr::ClassBuilder base = kvr::abstract_class(m, "CloudAuth", nb::make_tuple(kvr::g("ABC")));
    base.doc("Credentials with which the library talks to a cloud.");
    base.def_abstract("to_dict", "(self) -> dict", auth_to_dict);
    base.def_abstract("get_ready", "(self)", auth_get_ready);
    base.def_property("is_ready", auth_is_ready, NO_DOC, "bool", true);
    // The finished base class object is needed in the base tuples of both credential classes, so
    // it has to be completed first.
    nb::object auth = base.finish();

    kvr::ClassBuilder local(m, "LocalCloudAuth", nb::make_tuple(auth));
    local.doc("The credentials of the local region: none are needed.");
    local.def("__init__", "(self)", local_auth_init);
    local.def("to_dict", "(self) -> dict", local_auth_to_dict);
    local.def("__str__", "(self) -> str", local_auth_str);
    // The base declares get_ready abstract, so the class must define its own, even an empty one,
    // before it can be instantiated.
    local.def("get_ready", "(self)", auth_get_ready);
    local.def_property("is_ready", yes, NO_DOC, "bool");
    local.finish();

    kvr::ClassBuilder aws(m, "AWSCloudAuth", nb::make_tuple(auth));
    aws.doc("Credentials of the retired AWS path.");
    aws.def("__init__",
            "(self, aws_access_key_id: Optional[str] = None, aws_secret_access_key: Optional[str] = None, "
            "aws_session_token: Optional[str] = None, aws_profile: Optional[str] = None)",
            aws_auth_init);
    aws.def("get_ready", "(self)", aws_auth_get_ready);
    aws.def_property("is_ready", aws_auth_is_ready, NO_DOC, "bool");
    aws.def_property("aws_access_key_id", aws_access_key_id, NO_DOC, "str");
    aws.def_property("aws_secret_access_key", aws_secret_access_key, NO_DOC, "str");
    aws.def_property("aws_session_token", aws_session_token, NO_DOC, "Optional[str]");
    aws.def("to_dict", "(self) -> dict", aws_auth_to_dict);
    aws.def("__str__", "(self) -> str", aws_auth_str);
    aws.def("_populate_keys_from_profile", "(self)", populate_keys_from_profile);
    aws.def("_needs_populating_access_key", "(self) -> bool", needs_populating_access_key);
    aws.finish();

    kvr::ClassBuilder f(m, "CloudAuthFactory");
    f.doc("Reads credentials back from their dictionary form.");
    f.def_static("from_dict", "(d: dict) -> CloudAuth", auth_from_dict);
    f.finish();
}

void add_node_state(kvr::Module &m) {
    // The Str mixin makes each member a str, which node_state_new relies on when it builds members
    // and node_state_lookup when it compares them with plain text.
    kvr::EnumBuilder e(m, "NodeState", kvr::EnumMixin::Str);
    e.doc("The state of a worker node: its title, display title, AWS and Kubernetes state texts.");
    // The constructor is registered ahead of the members because each member's four texts are
    // arguments for it.
    e.def_static("__new__", "(cls, title: str, display_title: str, aws_state: Optional[str] = None, "
                            "k8s_state: Optional[str] = None)",
                 node_state_new);
    for (const NodeStateRow &r : NODE_STATES)
        e.member(r.name, nb::make_tuple(nb::str(r.title), nb::str(r.display), opt_text(r.aws), opt_text(r.k8s)));
    e.def("__str__", "(self) -> str", node_state_str);
    e.def("__format__", "(self, format_spec)", node_state_format);
    e.def_class("from_value", "(cls, value)", node_state_from_value);
    e.def_class("from_aws_value", "(cls, aws_value)", node_state_from_aws_value);
    e.def_class("from_k8s_value", "(cls, k8s_value)", node_state_from_k8s_value);
    e.finish();
}

void add_additional_params(kvr::Module &m) {
    kvr::ClassBuilder c(m, "AdditionalParams");
    c.doc("The extra parameters that travel with a worker launch, held in one shared dictionary.");
    c.def("__init__", "(self, initial_dict: Optional[dict] = None)", params_init);
    c.def("set", "(self, key: str, value)", params_set);
    c.def("set_startup_script", "(self, startup_script: str)", set_startup_script);
    c.def("set_image_pull_policy", "(self, policy: str)", set_image_pull_policy);
    c.def("set_bypass_ssl_verification", "(self, bypass: bool = False)", set_bypass_ssl_verification);
    c.def("set_distributed_conf_dict", "(self, distributed_conf_dict: dict)", set_distributed_conf_dict);
    c.def("set_image_conf_dict", "(self, image_conf_dict: dict)", set_image_conf_dict);
    // Returns the stored dictionary itself and not a copy, so a change made to the result changes
    // the parameters.
    c.def("to_dict", "(self) -> dict", params_store);
    c.finish();
}

}  // namespace skyframe
