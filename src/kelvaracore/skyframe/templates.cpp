// Worker images and the small fixed records around them: pay types,
// marketplace subscription kinds and the inbound rules of the retired path.
#include "templates.hpp"
#include "marketplace.hpp"

namespace skyframe {

namespace {

const char *const IMAGE_NAME_PATTERN =
    "KELVARA_AI_(CPU|GPU)_v_([0-9]+(\\.[0-9]+)+)_min_app_v_([0-9]+(\\.[0-9]+)+)_rec_app_v_([0-9]+(\\.[0-9]+)+)";
const char *const DATE_PATTERN = "(\\d+-\\d+-\\d+_\\d+_\\d+_\\d+)";

nb::object re_module() {
    static kvr::Lazy re("re", nullptr);
    return nb::borrow(re.get());
}

void add_subscription_kind(kvr::Module &m, nb::handle base, const char *name, const char *code,
                           const char *pay_type, bool gpu) {
    kvr::ClassBuilder k(m, name, nb::make_tuple(base));
    k.def_static("get_product_code", "() -> str", [code]() { return nb::str(code); });
    k.def("get_instance_template_pay_type", "(self) -> InstanceTemplatePayType", [pay_type](nb::handle) {
        return nb::object(A(g("InstanceTemplatePayType"), pay_type));
    });
    k.def_property("is_gpu", [gpu](nb::handle) { return gpu; }, NO_DOC, "bool");
    k.def("get_processor_type_name", "(self) -> str", [gpu](nb::handle) { return nb::str(gpu ? "GPU" : "CPU"); });
    k.finish();
}

nb::object pay_type(const char *name) { return A(g("InstanceTemplatePayType"), name); }

}  // namespace

void add_templates(kvr::Module &m) {
    // --- SecurityGroupRule / SecurityGroupRules ------------------------------
    kvr::ClassBuilder rule(m, "SecurityGroupRule");
    rule.doc("One inbound network rule.");
    rule.def("__init__", "(self, from_port: int, to_port: int, ip_protocol: str, description: Optional[str] = None)",
             [](nb::handle self, nb::handle from_port, nb::handle to_port, nb::handle protocol, nb::handle description) {
                 self.attr(KVR_S("from_port")) = from_port;
                 self.attr(KVR_S("to_port")) = to_port;
                 self.attr(KVR_S("ip_protocol")) = protocol;
                 self.attr(KVR_S("description")) = description;
             });
    rule.def("__eq__", "(self, other) -> bool", [](nb::handle self, nb::handle other) -> bool {
        if (!is_instance(other, g("SecurityGroupRule"))) return false;
        for (const char *f : {"from_port", "to_port", "ip_protocol"}) {
            nb::object a = A(self, f), b = A(other, f);
            if (!eq(a, b)) return false;
        }
        return true;
    });
    rule.def("__str__", "(self) -> str", [](nb::handle self) {
        return fcat({nb::str("SecurityGroupRule : from_port : "), A(self, KVR_S("from_port")),
                     nb::str(" , to_port: "), A(self, KVR_S("to_port")), nb::str(" , ip_protocol : "),
                     A(self, KVR_S("ip_protocol")), nb::str(" , description: "), A(self, KVR_S("description"))});
    });
    nb::object rule_cls = rule.finish();

    kvr::ClassBuilder rules(m, "SecurityGroupRules");
    rules.doc("The inbound rules opened for workers of the retired path.");
    nb::list inbound;
    nb::object https = rule_cls(443, 443, "tcp", "Secure Http 443");
    inbound.append(https);
    nb::object ssh = rule_cls(22, 22, "tcp", "SSH Access");
    inbound.append(ssh);
    rules.attr("inbound_list", inbound);
    rules.finish();

    // --- Pay types and subscription kinds ------------------------------------
    kvr::EnumBuilder(m, "InstanceTemplatePayType", kvr::EnumMixin::Str)
        .doc("How a worker image is paid for.")
        .members({"MP_PAYG", "MP_BYOL", "DEV"})
        .finish();
    kvr::EnumBuilder(m, "MPSubscriptionType", kvr::EnumMixin::Str)
        .doc("The marketplace subscription kinds.")
        .members({"CPU_PAYG", "GPU_PAYG", "CPU_BYOL", "GPU_BYOL"})
        .finish();

    kvr::ClassBuilder sub = kvr::abstract_class(m, "MpSubscription", nb::make_tuple(g("ABC")));
    sub.doc("A marketplace subscription kind of the retired machine-image path.");
    sub.def("get_url", "(self) -> str", [](nb::handle self) {
        nb::object code = self.attr(KVR_S("get_product_code"))();
        return fcat({nb::str(marketplace::LISTING_PREFIX), code});
    });
    sub.def_static("get_product_code", "() -> str", []() { return nb::none(); });
    sub.def_abstract("get_instance_template_pay_type", "(self) -> InstanceTemplatePayType",
                     [](nb::handle) { return nb::none(); });
    sub.def_property(
        "is_gpu",
        [](nb::handle) -> nb::object {
            PyErr_SetNone(PyExc_NotImplementedError);
            throw nb::python_error();
        },
        NO_DOC, "bool");
    sub.def_abstract("get_processor_type_name", "(self) -> str", [](nb::handle) { return nb::none(); });
    nb::object sub_cls = sub.finish();
    add_subscription_kind(m, sub_cls, "CpuPaygMpSubscription", marketplace::CPU_PAYG_CODE, "MP_PAYG", false);
    add_subscription_kind(m, sub_cls, "GpuPaygMpSubscription", marketplace::GPU_PAYG_CODE, "MP_PAYG", true);
    add_subscription_kind(m, sub_cls, "CpuByolMpSubscription", marketplace::CPU_BYOL_CODE, "MP_BYOL", false);
    add_subscription_kind(m, sub_cls, "GpuByolMpSubscription", marketplace::GPU_BYOL_CODE, "MP_BYOL", true);

    // --- InstanceTemplate ---------------------------------------------------
    kvr::ClassBuilder t(m, "InstanceTemplate");
    t.doc("A worker image.");
    t.attr("DATE_FORMAT", nb::str("%Y-%m-%d_%H_%M_%S"));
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
          [](const kvr::Call &c) {
              nb::handle self = c[0];
              nb::handle id = c[1];
              self.attr(KVR_S("instance_template_id")) = id;
              self.attr(KVR_S("name")) = truthy(c[3]) ? c[3] : id;
              nb::object pay = truthy(c[4]) ? nb::borrow(c[4]) : pay_type("DEV");
              self.attr(KVR_S("product_pay_type")) = pay;
              nb::object created = c[5].is_none() ? nb::object(g("datetime").attr(KVR_S("now"))()) : nb::borrow(c[5]);
              self.attr(KVR_S("created_date")) = created;
              self.attr(KVR_S("region")) = c[2];
              static const char *const rest[] = {"is_gpu", "version", "min_app_version", "rec_app_version",
                                                 "startup_script", "order", "description", "service_type"};
              for (size_t i = 0; i < 8; ++i) self.attr(rest[i]) = c[6 + i];
          });
    t.def("__str__", "(self) -> str", [](nb::handle self) {
        nb::object pay = A(self, KVR_S("product_pay_type"));
        nb::object pay_name = pay.is_none() ? nb::object(nb::str("")) : nb::object(A(pay, KVR_S("name")));
        return fcat({nb::str("InstanceTemplate: id:"), A(self, KVR_S("instance_template_id")),
                     nb::str(" , pay_type : "), pay_name, nb::str(",  version : "), A(self, KVR_S("version")),
                     nb::str(" ,  name: "), A(self, KVR_S("name"))});
    });
    t.def_property("friendly_name", [](nb::handle self) -> nb::object { return A(self, KVR_S("name")); }, NO_DOC, "str");
    t.def_static(
        "create_from",
        "(image_template_id: str, image_template_name: str, creation_date: datetime, region: CloudRegion, "
        "product_code_id: Optional[str] = None) -> Optional[InstanceTemplate]",
        [](nb::handle id, nb::handle name, nb::handle creation_date, nb::handle region,
           nb::handle code) -> nb::object {
            nb::object cls = g("InstanceTemplate");
            nb::object created = nb::borrow(creation_date);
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
                    nb::object date_part = item(parts, nb::int_(1));
                    nb::object date_match = re.attr(KVR_S("search"))(DATE_PATTERN, date_part);
                    if (!date_match.is_none()) {
                        kvr::try_except(
                            [&] {
                                nb::object text = date_match.attr(KVR_S("group"))(1);
                                created = g("datetime").attr(KVR_S("strptime"))(text, A(cls, KVR_S("DATE_FORMAT")));
                            },
                            [&](nb::python_error &) {});
                    }
                    nb::object match = re.attr(KVR_S("search"))(IMAGE_NAME_PATTERN, name_part);
                    if (match.is_none()) return nb::none();
                    nb::object groups = match.attr(KVR_S("groups"))();
                    auto group = [&](const char *index_name) { return item(groups, A(cls, index_name)); };
                    nb::object proc = group("NAME_GROUP_PROCESSOR_TYPE_INDEX");
                    nb::object is_gpu = nb::bool_(eq(proc, nb::str("GPU")));
                    return make(is_gpu, group("NAME_GROUP_VERSION_INDEX"), group("NAME_GROUP_MIN_APP_VERSION_INDEX"),
                                group("NAME_GROUP_REC_APP_VERSION_INDEX"));
                },
                [&](nb::python_error &) -> nb::object {
                    return make(nb::bool_(false), nb::none(), nb::none(), nb::none());
                });
        });
    t.def_static("_get_pay_type", "(product_code_id: Optional[str]) -> InstanceTemplatePayType",
                 [](nb::handle code) -> nb::object {
                     for (const char *kind : {"CpuByolMpSubscription", "GpuByolMpSubscription"}) {
                         nb::object byol = g(kind).attr(KVR_S("get_product_code"))();
                         if (eq(code, byol)) return pay_type("MP_BYOL");
                     }
                     if (!code.is_none() && !eq(code, nb::str(""))) return pay_type("MP_PAYG");
                     return pay_type("DEV");
                 });
    t.def_property(
        "product_url",
        [](nb::handle self) {
            bool gpu = truthy(A(self, KVR_S("is_gpu")));
            nb::object pay = A(self, KVR_S("product_pay_type"));
            bool payg = eq(pay, pay_type("MP_PAYG"));
            const char *kind = gpu ? (payg ? "GpuPaygMpSubscription" : "GpuByolMpSubscription")
                                   : (payg ? "CpuPaygMpSubscription" : "CpuByolMpSubscription");
            return g(kind)().attr(KVR_S("get_url"))();
        },
        NO_DOC, "str");
    t.finish();
}

}  // namespace skyframe
