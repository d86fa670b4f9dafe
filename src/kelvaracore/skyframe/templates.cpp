// Worker images and the small fixed records around them: pay types,
// marketplace subscription kinds and the inbound rules of the retired path.
#include "templates.hpp"
#include "marketplace.hpp"

namespace skyframe {

namespace {

// Registers the Python classes that describe worker images, how they are paid for and where they
// are listed. A listed image's name and product code enter through create_from, which parses the
// name, derives the pay type from the code and calls the InstanceTemplate constructor. product_url
// goes the other way: it picks a subscription kind from the stored processor and pay type and asks
// it for its URL. Functions look classes up by name when they run, so the names in
// SUBSCRIPTION_KINDS, product_url and template_pay_type must agree.
const char *const IMAGE_NAME_PATTERN =
    "KELVARA_AI_(CPU|GPU)_v_([0-9]+(\\.[0-9]+)+)_min_app_v_([0-9]+(\\.[0-9]+)+)_rec_app_v_([0-9]+(\\.[0-9]+)+)";
// Finds the text that DATE_FORMAT parses, so the two must change together. It checks only digits
// and separators: 2024-13-05_10_00_00 matches here although month 13 fails in strptime.
const char *const DATE_PATTERN = "(\\d+-\\d+-\\d+_\\d+_\\d+_\\d+)";

nb::object re_module() {
    static kvr::Lazy re("re", nullptr);
    return nb::borrow(re.get());
}

// The name must be a member of InstanceTemplatePayType. The enum is looked up on each call, so a
// wrong name shows only when the pay type is requested, not at registration.
nb::object pay_type(const char *name) { return kvr::g(KVR_S("InstanceTemplatePayType")).attr(name); }

// --- SecurityGroupRule -----------------------------------------------------------

void rule_init(nb::handle self, nb::handle from_port, nb::handle to_port, nb::handle protocol,
               nb::handle description) {
    self.attr(KVR_S("from_port")) = from_port;
    self.attr(KVR_S("to_port")) = to_port;
    self.attr(KVR_S("ip_protocol")) = protocol;
    self.attr(KVR_S("description")) = description;
}

// The description takes no part, so two rules with the same ports and protocol are equal whatever
// their texts say. An object of another type gives false and its attributes are not read.
bool rule_eq(nb::handle self, nb::handle other) {
    if (!is_instance(other, kvr::g(KVR_S("SecurityGroupRule")))) return false;
    for (const char *f : {"from_port", "to_port", "ip_protocol"}) {
        nb::object a = self.attr(f);
        nb::object b = other.attr(f);
        if (!eq(a, b)) return false;
    }
    return true;
}

nb::object rule_str(nb::handle self) {
    nb::object from_port = self.attr(KVR_S("from_port"));
    nb::object to_port = self.attr(KVR_S("to_port"));
    nb::object protocol = self.attr(KVR_S("ip_protocol"));
    nb::object description = self.attr(KVR_S("description"));
    return fcat({nb::str("SecurityGroupRule : from_port : "), from_port, nb::str(" , to_port: "), to_port,
                 nb::str(" , ip_protocol : "), protocol, nb::str(" , description: "), description});
}

// --- MpSubscription and its kinds -----------------------------------------------------

nb::object subscription_url(nb::handle self) {
    // Called through self so that a kind's own static get_product_code is used instead of the base
    // one, which returns None.
    nb::object code = self.attr(KVR_S("get_product_code"))();
    return fcat({nb::str(marketplace::LISTING_PREFIX), code});
}

// Default for the base class only; each entry of SUBSCRIPTION_KINDS registers its own version, as
// it does for is_gpu below.
nb::object no_product_code() { return nb::none(); }
nb::object gpu_unknown(nb::handle) {
    kvr::raise(PyExc_NotImplementedError);
}

// One subscription kind: its class name, product code, pay type and processor.
struct SubscriptionKind {
    // The lambdas in add_subscription_kind keep the code and pay_type pointers, not copies of the
    // text, so the strings must live as long as the classes do.
    const char *name, *code, *pay_type;
    bool gpu;
};
const SubscriptionKind SUBSCRIPTION_KINDS[] = {
    {"CpuPaygMpSubscription", marketplace::CPU_PAYG_CODE, "MP_PAYG", false},
    {"GpuPaygMpSubscription", marketplace::GPU_PAYG_CODE, "MP_PAYG", true},
    {"CpuByolMpSubscription", marketplace::CPU_BYOL_CODE, "MP_BYOL", false},
    {"GpuByolMpSubscription", marketplace::GPU_BYOL_CODE, "MP_BYOL", true},
};

void add_subscription_kind(kvr::Module &m, nb::handle base, const SubscriptionKind &kind) {
    // Copied into locals so that the lambdas capture plain values and hold no reference to the
    // table entry.
    const char *code = kind.code, *pay = kind.pay_type;
    bool gpu = kind.gpu;
    kvr::ClassBuilder k(m, kind.name, nb::make_tuple(base));
    // Static because template_pay_type calls it on the class itself, without creating an instance.
    k.def_static("get_product_code", "() -> str", [code]() { return nb::str(code); });
    // This and get_processor_type_name implement the base's two abstract methods; without both,
    // product_url could not instantiate the kind.
    k.def("get_instance_template_pay_type", "(self) -> InstanceTemplatePayType",
          [pay](nb::handle) { return pay_type(pay); });
    k.def_property("is_gpu", [gpu](nb::handle) { return gpu; }, NO_DOC, "bool");
    k.def("get_processor_type_name", "(self) -> str", [gpu](nb::handle) { return nb::str(gpu ? "GPU" : "CPU"); });
    k.finish();
}

// --- InstanceTemplate -----------------------------------------------------------------

void template_init(const kvr::Call &c) {
    nb::handle self = c[0];
    nb::handle id = c[1];
    self.attr(KVR_S("instance_template_id")) = id;
    // Any falsy name, not just None, is replaced by the id, so friendly_name has something to
    // show.
    self.attr(KVR_S("name")) = truthy(c[3]) ? c[3] : id;
    nb::object pay = truthy(c[4]) ? nb::borrow(c[4]) : pay_type("DEV");
    self.attr(KVR_S("product_pay_type")) = pay;
    // Without a date given, the local time of the module's clock (the `_now` hook).
    nb::object created = c[5].is_none() ? kvr::now_hook() : nb::borrow(c[5]);
    self.attr(KVR_S("created_date")) = created;
    self.attr(KVR_S("region")) = c[2];
    static const char *const rest[] = {"is_gpu", "version", "min_app_version", "rec_app_version",
                                       "startup_script", "order", "description", "service_type"};
    // Copies arguments 6 to 13 in signature order: i = 0 stores c[6] as is_gpu and i = 7 stores
    // c[13] as service_type. A parameter added or moved in the __init__ signature needs the same
    // change in this array, its count and the fixed indices above.
    for (size_t i = 0; i < 8; ++i) self.attr(rest[i]) = c[6 + i];
}

nb::object template_str(nb::handle self) {
    nb::object pay = self.attr(KVR_S("product_pay_type"));
    // The constructor turns a missing pay type into DEV, so None is met here only if the attribute
    // was changed afterwards.
    nb::object pay_name = pay.is_none() ? nb::object(nb::str("")) : nb::object(pay.attr(KVR_S("name")));
    nb::object id = self.attr(KVR_S("instance_template_id"));
    nb::object version = self.attr(KVR_S("version"));
    nb::object name = self.attr(KVR_S("name"));
    return fcat({nb::str("InstanceTemplate: id:"), id, nb::str(" , pay_type : "), pay_name, nb::str(",  version : "),
                 version, nb::str(" ,  name: "), name});
}

nb::object friendly_name(nb::handle self) { return self.attr(KVR_S("name")); }

// A worker image record from a listed image: versions and processor from the
// image name when it follows the naming pattern (none otherwise), the date
// from the name's date part when it has one.
nb::object create_from(nb::handle id, nb::handle name, nb::handle creation_date, nb::handle region, nb::handle code) {
    nb::object cls = kvr::g(KVR_S("InstanceTemplate"));
    nb::object created = nb::borrow(creation_date);
    // Captures created by reference, so a date parsed from the name later on is the one passed to
    // the constructor, in the error handler too.
    auto make = [&](nb::handle is_gpu, nb::handle version, nb::handle min_v, nb::handle rec_v) {
        nb::dict kw;
        kw["name"] = name;
        kw["product_pay_type"] = cls.attr(KVR_S("_get_pay_type"))(code);
        kw["created_date"] = created;
        kw["is_gpu"] = is_gpu;
        kw["version"] = version;
        kw["min_app_version"] = min_v;
        kw["rec_app_version"] = rec_v;
        return call_kw(cls, nb::make_tuple(id, region), kw);
    };
    return kvr::try_except(
        [&]() -> nb::object {
            nb::object re = re_module();
            nb::object parts = name.attr(KVR_S("split"))(" ");
            nb::object name_part = item(parts, nb::int_(0));
            // A name without a space has no second part; the index error goes to the outer
            // handler, which builds the record without versions.
            nb::object date_part = item(parts, nb::int_(1));
            nb::object date_match = re.attr(KVR_S("search"))(DATE_PATTERN, date_part);
            if (!date_match.is_none()) {
                // A date that matches the pattern but cannot be parsed is ignored. The assignment
                // happens only after strptime returns, so created then still holds the
                // creation_date argument.
                kvr::try_except(
                    [&] {
                        nb::object text = date_match.attr(KVR_S("group"))(1);
                        nb::object format = cls.attr(KVR_S("DATE_FORMAT"));
                        created = kvr::g(KVR_S("datetime")).attr(KVR_S("strptime"))(text, format);
                    },
                    [&](nb::python_error &) {});
            }
            // Uses search, not a full match, so text before or after the pattern within the first
            // word is accepted. Each version needs at least one dot: 2.1 matches, a bare 2 does
            // not.
            nb::object match = re.attr(KVR_S("search"))(IMAGE_NAME_PATTERN, name_part);
            if (match.is_none()) return nb::none();
            // For KELVARA_AI_GPU_v_2.1.0_min_app_v_1.5_rec_app_v_1.6 this is (GPU, 2.1.0, .0, 1.5,
            // .5, 1.6, .6). The entries at 2, 4 and 6 come from the repeated inner groups, which
            // is why the class indices are 0, 1, 3 and 5.
            nb::object groups = match.attr(KVR_S("groups"))();
            auto group = [&](const char *index_name) { return item(groups, kvr::own(cls.attr(index_name))); };
            nb::object proc = group("NAME_GROUP_PROCESSOR_TYPE_INDEX");
            nb::object is_gpu = nb::bool_(eq(proc, nb::str("GPU")));
            return make(is_gpu, group("NAME_GROUP_VERSION_INDEX"), group("NAME_GROUP_MIN_APP_VERSION_INDEX"),
                        group("NAME_GROUP_REC_APP_VERSION_INDEX"));
        },
        [&](nb::python_error &) -> nb::object { return make(nb::bool_(false), nb::none(), nb::none(), nb::none()); });
}

nb::object template_pay_type(nb::handle code) {
    // The BYOL codes are tested first because the check after the loop takes whatever code is left
    // as MP_PAYG, unknown codes included. None ends as DEV.
    for (const char *kind : {"CpuByolMpSubscription", "GpuByolMpSubscription"}) {
        nb::object byol = kvr::g(kind).attr(KVR_S("get_product_code"))();
        if (eq(code, byol)) return pay_type("MP_BYOL");
    }
    if (!code.is_none() && !eq(code, nb::str(""))) return pay_type("MP_PAYG");
    return pay_type("DEV");
}

nb::object product_url(nb::handle self) {
    bool gpu = truthy(kvr::own(self.attr(KVR_S("is_gpu"))));
    nb::object pay = self.attr(KVR_S("product_pay_type"));
    bool payg = eq(pay, pay_type("MP_PAYG"));
    // Only MP_PAYG selects a Payg kind; other pay types, DEV included, take the Byol one. With
    // is_gpu true and MP_PAYG the URL comes from GpuPaygMpSubscription.
    const char *kind = gpu ? (payg ? "GpuPaygMpSubscription" : "GpuByolMpSubscription")
                           : (payg ? "CpuPaygMpSubscription" : "CpuByolMpSubscription");
    return kvr::g(kind)().attr(KVR_S("get_url"))();
}

}  // namespace

void add_templates(kvr::Module &m) {
    kvr::ClassBuilder rule(m, "SecurityGroupRule");
    rule.doc("One inbound network rule.");
    rule.def("__init__", "(self, from_port: int, to_port: int, ip_protocol: str, description: Optional[str] = None)",
             rule_init);
    rule.def("__eq__", "(self, other) -> bool", rule_eq);
    rule.def("__str__", "(self) -> str", rule_str);
    // The finished class is needed at once, since the two rules below are created by calling it
    // and so run rule_init.
    nb::object rule_cls = rule.finish();

    kvr::ClassBuilder rules(m, "SecurityGroupRules");
    rules.doc("The inbound rules opened for workers of the retired path.");
    nb::list inbound;
    nb::object https = rule_cls(443, 443, "tcp", "Secure Http 443");
    inbound.append(https);
    nb::object ssh = rule_cls(22, 22, "tcp", "SSH Access");
    inbound.append(ssh);
    // A class attribute: its users share this one list, and a change made through one is seen by
    // the others.
    rules.attr("inbound_list", inbound);
    rules.finish();

    kvr::EnumBuilder(m, "InstanceTemplatePayType", kvr::EnumMixin::Str)
        .doc("How a worker image is paid for.")
        .members({"MP_PAYG", "MP_BYOL", "DEV"})
        .finish();
    kvr::EnumBuilder(m, "MPSubscriptionType", kvr::EnumMixin::Str)
        .doc("The marketplace subscription kinds.")
        .members({"CPU_PAYG", "GPU_PAYG", "CPU_BYOL", "GPU_BYOL"})
        .finish();

    // ABC is looked up here, during registration, so it must already be in the module when
    // add_templates runs.
    kvr::ClassBuilder sub = kvr::abstract_class(m, "MpSubscription", nb::make_tuple(kvr::g("ABC")));
    sub.doc("A marketplace subscription kind of the retired machine-image path.");
    sub.def("get_url", "(self) -> str", subscription_url);
    sub.def_static("get_product_code", "() -> str", no_product_code);
    sub.def_abstract("get_instance_template_pay_type", "(self) -> InstanceTemplatePayType", kvr::nothing);
    sub.def_property("is_gpu", gpu_unknown, NO_DOC, "bool");
    sub.def_abstract("get_processor_type_name", "(self) -> str", kvr::nothing);
    // The base must be finished before the loop, which passes it as the parent of each kind.
    nb::object sub_cls = sub.finish();
    for (const SubscriptionKind &kind : SUBSCRIPTION_KINDS) add_subscription_kind(m, sub_cls, kind);

    kvr::ClassBuilder t(m, "InstanceTemplate");
    t.doc("A worker image.");
    t.attr("DATE_FORMAT", nb::str("%Y-%m-%d_%H_%M_%S"));
    // These indices count from 0 in the tuple returned by groups(), which leaves out the whole
    // match. Adding or removing parentheses in IMAGE_NAME_PATTERN shifts them.
    t.attr("NAME_GROUP_PROCESSOR_TYPE_INDEX", nb::int_(0));
    t.attr("NAME_GROUP_VERSION_INDEX", nb::int_(1));
    t.attr("NAME_GROUP_MIN_APP_VERSION_INDEX", nb::int_(3));
    t.attr("NAME_GROUP_REC_APP_VERSION_INDEX", nb::int_(5));
    t.def("__init__",
          "(self, instance_template_id: str, region: CloudRegion, name: Optional[str] = None, "
          "product_pay_type: Optional[InstanceTemplatePayType] = None, created_date: Optional[datetime] = None, "
          "is_gpu: bool = False, version: Optional[str] = None, min_app_version: Optional[str] = None, "
          "rec_app_version: Optional[str] = None, startup_script: str = '', order: int = -1000000, "
          "description: str = '', service_type: str = 'cloud_worker')",
          template_init);
    t.def("__str__", "(self) -> str", template_str);
    t.def_property("friendly_name", friendly_name, NO_DOC, "str");
    t.def_static("create_from",
                 "(image_template_id: str, image_template_name: str, creation_date: datetime, region: CloudRegion, "
                 "product_code_id: Optional[str] = None) -> Optional[InstanceTemplate]",
                 create_from);
    // Static, as create_from calls it on the class before any record exists.
    t.def_static("_get_pay_type", "(product_code_id: Optional[str]) -> InstanceTemplatePayType", template_pay_type);
    t.def_property("product_url", product_url, NO_DOC, "str");
    t.finish();
}

}  // namespace skyframe
