// The eight concrete transfer handlers, one row each, built in this order.
#include "kinds.hpp"

#include <string>

namespace parcelrelay {

namespace {

// Turns a constant table into Python classes: add_handler_kinds walks the rows in order and
// add_kind defines a class from each, binding what the row supplies and leaving the rest to the
// base. A constructed handler holds its leading arguments, which load_side reads later to make a
// status loader. The listing it stores on the handler is what the transfer functions then work
// through. A row's base is looked up by name while its class is built, so the base must exist by
// then.
constexpr Lead WIRECALLER{"wirecaller", "WebSocketClient"};
constexpr Side INHERITED{Where::Inherited, nullptr}, LOCAL{Where::Local, nullptr}, WORKER{Where::Worker, nullptr};
constexpr Side SOURCE_BUCKET{Where::Cloud, "source_conn_conf"}, TARGET_BUCKET{Where::Cloud, "target_conn_conf"};

// Fields are given by position, in the order HandlerKind declares them. A nullptr conversion or
// transfer binds nothing, so the base's method stays in effect.
const HandlerKind KINDS[] = {
    {"NodeToLocalParcelrelay", "Parcelrelay", true, 1, {WIRECALLER}, 0, nullptr,
     worker_local_roots, WORKER, LOCAL, true, nullptr, download_worker_files, add_chunk_writer},
    {"LocalToLocalParcelrelay", "Parcelrelay", false, 0, {}, 0, nullptr,
     target_roots, LOCAL, LOCAL, true, add_local_path_rule, copy_local_files, nullptr},
    {"LocalToWorkerParcelrelay", "UploadParcelrelay", false, 0, {}, 0, nullptr,
     nullptr, INHERITED, WORKER, true, nullptr, nullptr, add_worker_upload_request},
    {"LocalToCloudParcelrelay", "UploadParcelrelay", true, 2, {WIRECALLER, {"target_conn_conf", "ConnConf"}}, 1,
     nullptr, nullptr, INHERITED, TARGET_BUCKET, true, nullptr, nullptr, add_cloud_upload_request},
    {"CloudToCloudParcelrelay", "Parcelrelay", true, 3,
     {WIRECALLER, {"source_conn_conf", "S3ConnConf"}, {"target_conn_conf", "S3ConnConf"}}, 0,
     start_object_storage_client, key_roots, SOURCE_BUCKET, TARGET_BUCKET, true, add_key_rule_and_progress,
     copy_objects, nullptr},
    {"CloudToLocalParcelrelay", "Parcelrelay", true, 3,
     {WIRECALLER, {"source_conn_conf", "S3ConnConf"}, {"target_conn_conf", "HomeshelfConnConf"}}, 0,
     start_object_storage_client, object_local_roots, SOURCE_BUCKET, LOCAL, false, nullptr, download_objects,
     add_object_progress},
    {"WorkerToSameWorkerParcelrelay", "Parcelrelay", true, 2, {WIRECALLER, {"source_conn_conf", "WorkerFileConnConf"}},
     0, nullptr, target_roots, WORKER, WORKER, false, nullptr, copy_on_worker, nullptr},
    {"NodeToCloudParcelrelay", "Parcelrelay", true, 2, {WIRECALLER, {"target_conn_conf", "ConnConf"}}, 0, nullptr,
     target_roots, WORKER, TARGET_BUCKET, false, nullptr, upload_from_worker, nullptr},
};

// The six parameters every handler's constructor ends with.
constexpr const char *SIX_PARAMS =
    "source_path_list: list[str], target_dir_path: str, "
    "on_file_package_transferred: Optional[Callable[[str, int], None]] = None, "
    "source_path_to_cut: str | None = None, skip_unmodified_files=True, max_files_count: int = 10000)";

// Leading parameters go between self and the six. SIX_PARAMS brings the closing parenthesis, so
// each lead must end in a comma and a space.
std::string init_params(const HandlerKind &k) {
    std::string params = "(self, ";
    for (int i = 0; i < k.n_leads; ++i) params += std::string(k.leads[i].name) + ": " + k.leads[i].type + ", ";
    return params + SIX_PARAMS;
}

// The base's constructor with the six (and the leading arguments it takes
// too), then the kind's own fields in parameter order.
void handler_init(const HandlerKind &k, const kvr::Call &c) {
    nb::handle self = c[0];
    // Argument 0 is self. With three leads, as in CloudToCloudParcelrelay, the six sit at 4 to 9.
    size_t six_at = 1 + (size_t)k.n_leads;
    nb::dict kw = six(c[six_at], c[six_at + 1], c[six_at + 2], c[six_at + 3], c[six_at + 4], c[six_at + 5]);
    for (int i = 0; i < k.passed_up; ++i) kw[k.leads[i].name] = c[1 + (size_t)i];
    super_init(k.name, self, kw);
    // Continues where the arguments passed up stop: LocalToCloudParcelrelay has two leads and
    // passes one up, so wirecaller goes to the base's constructor and only target_conn_conf is set
    // here.
    for (int i = k.passed_up; i < k.n_leads; ++i) self.attr(k.leads[i].name) = c[1 + (size_t)i];
    // Comes last because the hook calls a method of the handler, which may need the fields set
    // above. start_object_storage_client takes argument 2 as source_conn_conf, so a row naming it
    // must keep that as its second lead.
    if (k.init_more) k.init_more(self, c);
}

void add_kind(kvr::Module &m, const HandlerKind &k) {
    // The bound lambdas keep this pointer after add_kind returns, so the row must have static
    // storage, as those in KINDS do.
    const HandlerKind *kind = &k;
    kvr::ClassBuilder c(m, k.name, nb::make_tuple(kvr::g(k.base)));
    if (k.own_init) c.def("__init__", init_params(k), [kind](const kvr::Call &a) { handler_init(*kind, a); });
    if (k.convert) c.def("convert_source_paths_to_target_paths", "(self) -> list[str]", k.convert);
    // Changes the declared signature only; both loading methods return the listing's result either
    // way.
    const char *load_params = k.load_returns_result ? "(self) -> OPResult" : "(self)";
    if (k.source.where != Where::Inherited)
        c.def("load_source_file_status", load_params, [kind](nb::handle self) {
            return load_side(self, kind->source, "source_path_list", "source_file_status_list");
        });
    if (k.target.where != Where::Inherited)
        c.def("load_target_file_status", load_params, [kind](nb::handle self) {
            return load_side(self, kind->target, "target_path_list", "target_file_status_list");
        });
    if (k.before_transfer) k.before_transfer(c);
    if (k.transfer) c.def("transfer", "(self)", k.transfer);
    if (k.after_transfer) k.after_transfer(c);
    c.finish();
}

}  // namespace

nb::object load_side(nb::handle self, const Side &side, const char *paths, const char *into) {
    nb::object loader;
    switch (side.where) {
        case Where::Local: loader = kvr::g("HomeshelfStatusLoader")(); break;
        case Where::Worker: loader = kvr::g("WorkerFileStatusLoader")(self.attr(KVR_S("wirecaller"))); break;
        case Where::Cloud:
            // side.conf is an attribute name, read at each load, so the handler's constructor must
            // have set it.
            loader = kvr::g("CloudFileStatusLoader")(self.attr(KVR_S("wirecaller")), self.attr(side.conf));
            break;
        case Where::Inherited: kvr::raise(PyExc_SystemError, "a handler side without a listing");
    }
    auto [op, records] = kvr::unpack<2>(loader.attr("load")(self.attr(paths)));
    // Stored even when the listing failed, so the attribute may hold an empty or partial list; the
    // returned result is what tells the caller.
    self.attr(into) = records;
    return op;
}

void add_handler_kinds(kvr::Module &m) {
    for (const HandlerKind &k : KINDS) add_kind(m, k);
}

}  // namespace parcelrelay
