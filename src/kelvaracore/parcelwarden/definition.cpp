// The transfer kinds and states, and the description of one transfer,
// whose kind follows from the kinds of its two connection configurations.
#include "common.hpp"

namespace parcelwarden {

namespace {

// The class is looked up by name when called, and an instance of a subclass matches too.
bool is_kind(nb::handle conf, const char *cls) { return is_instance(conf, kvr::g(cls)); }

bool kind_is(nb::handle kind, const char *name) { return eq(kind, member("FileTransferType", name)); }

// Stops at the first name that matches; an empty list gives false.
bool kind_in(nb::handle kind, std::initializer_list<const char *> names) {
    for (const char *n : names)
        if (kind_is(kind, n)) return true;
    return false;
}

// Raises SystemError naming the conn_type of both ends, so both configurations must have that
// attribute. It never returns, which lets classify go on without a return after the call.
[[noreturn]] void refuse(nb::handle source, nb::handle target) {
    kvr::raise(PyExc_SystemError, "Transfer from " + kvr::fstr(source.attr("conn_type")) + " to " +
                                      kvr::fstr(target.attr("conn_type")) + " is not supported");
}

// The kind of a transfer from `source` to `target`; the first rule that
// holds decides, and the target is tested only once the source matched.
nb::object classify(nb::handle source, nb::handle source_node, nb::handle target, nb::handle target_node) {
    // Stays null until both ends have matched a rule.
    const char *kind = nullptr;
    if (is_kind(source, "HomeshelfConnConf")) {
        if (is_kind(target, "HomeshelfConnConf")) kind = "LOCAL_TO_LOCAL";
        else if (is_kind(target, "WorkerFileConnConf")) kind = "LOCAL_TO_NODE";
        else if (is_kind(target, "S3ConnConf")) kind = "LOCAL_TO_CLOUD";
    } else if (is_kind(source, "WorkerFileConnConf")) {
        if (is_kind(target, "HomeshelfConnConf")) kind = "NODE_TO_LOCAL";
        else if (is_kind(target, "WorkerFileConnConf")) {
            // Two workers: only a copy inside one worker has a handler. A pair
            // of different workers is refused like every pair without a kind,
            // rather than giving a definition that no manager can run.
            if (!eq(source_node, target_node)) refuse(source, target);
            kind = "NODE_TO_SAME_NODE";
        } else if (is_kind(target, "S3ConnConf")) kind = "NODE_TO_CLOUD";
    } else if (is_kind(source, "S3ConnConf")) {
        if (is_kind(target, "S3ConnConf")) kind = "CLOUD_TO_CLOUD";
        else if (is_kind(target, "HomeshelfConnConf")) kind = "CLOUD_TO_LOCAL";
    }
    // Reached with null when the source is of no known kind, or when it matched but the target did
    // not. An S3ConnConf source with a WorkerFileConnConf target ends here, as no rule pairs them.
    if (!kind) refuse(source, target);
    return member("FileTransferType", kind);
}

// A worker end needs its node: None fails the check before the address is read.
nb::object dns_of(nb::handle node) {
    kvr::check(!node.is_none());
    return node.attr("dns_address");
}

nb::object located(nb::handle location, nb::handle path) {
    return nb::str((kvr::fstr(location) + " : " + kvr::fstr(path)).c_str());
}

// The fields of a definition, in constructor order.
const char *const DEF_FIELDS[] = {"source_conn_conf",   "source_node",           "target_conn_conf",
                                  "target_node",        "source_path_list",      "target_dir_path",
                                  "source_path_to_cut", "skip_unmodified_files", "max_files_count"};

// Argument 0 is the object itself, so field i takes argument i + 1: source_conn_conf comes from
// a[1] and max_files_count from a[9]. The loop bound, DEF_FIELDS and the signature given to
// __init__ must change together, or values land in the wrong attributes.
void def_init(const kvr::Call &a) {
    nb::handle self = a[0];
    for (size_t i = 0; i < 9; ++i) self.attr(DEF_FIELDS[i]) = a[i + 1];
    // Computed once, from the constructor arguments. An unsupported pair raises here, so the
    // constructor fails, and replacing a configuration on the object later does not update the
    // kind.
    self.attr("file_transfer_type") = classify(a[1], a[2], a[3], a[4]);
}

// Shows the part of the paths that is cut off, not the list of sources: a LOCAL_TO_NODE transfer
// with the cut "/data" reads "Local : /data". The text is put together at each read from the
// current attributes.
nb::object source_text(nb::handle self) {
    nb::object kind = self.attr("file_transfer_type");
    nb::object location;
    if (kind_in(kind, {"LOCAL_TO_NODE", "LOCAL_TO_LOCAL", "LOCAL_TO_CLOUD"})) location = nb::str("Local");
    else if (kind_is(kind, "CLOUD_TO_CLOUD")) location = nb::str("Cloud");
    else location = dns_of(self.attr("source_node"));
    return located(location, self.attr("source_path_to_cut"));
}

// For LOCAL_TO_NODE the location is the address of target_node, which must then be set. A
// LOCAL_TO_CLOUD transfer into "backup/" reads "Cloud : backup/".
nb::object target_text(nb::handle self) {
    nb::object kind = self.attr("file_transfer_type");
    nb::object location;
    if (kind_is(kind, "LOCAL_TO_NODE")) location = dns_of(self.attr("target_node"));
    else if (kind_in(kind, {"LOCAL_TO_CLOUD", "CLOUD_TO_CLOUD", "NODE_TO_CLOUD"})) location = nb::str("Cloud");
    else location = nb::str("Local");
    return located(location, self.attr("target_dir_path"));
}

// The member names are also written as plain strings in classify, source_text and target_text and
// are looked up at run time. A member renamed here alone still compiles and fails only when such a
// lookup runs.
void add_enums(kvr::Module &m) {
    kvr::EnumBuilder(m, "FileTransferType")
        .doc("The kind of a transfer, named by its source end and its target end.")
        .member("NODE_TO_LOCAL", 1L)
        .member("LOCAL_TO_NODE", 2L)
        .member("LOCAL_TO_LOCAL", 3L)
        .member("LOCAL_TO_CLOUD", 4L)
        .member("CLOUD_TO_CLOUD", 5L)
        .member("CLOUD_TO_LOCAL", 6L)
        .member("NODE_TO_SAME_NODE", 7L)
        .member("NODE_TO_CLOUD", 8L)
        .finish();
    // FileTransferDef has no field for this state, so a definition does not record how far its
    // transfer has come.
    kvr::EnumBuilder(m, "FileTransferStatus")
        .doc("The state of one transfer.")
        .member("INITIAL", 1L)
        .member("READY", 2L)
        .member("IN_PROGRESS", 3L)
        .member("FINISHED", 4L)
        .member("STOPPED_WITH_ERROR", 5L)
        .finish();
}

}  // namespace

// Adds the enumerations along with the class, because building a FileTransferDef reads
// FileTransferType from the module.
void add_definition(kvr::Module &m) {
    add_enums(m);
    kvr::ClassBuilder c(m, "FileTransferDef");
    c.doc("Where the files of one transfer come from, where they go, which files, and with which options.");
    // The parameter order here is the order in which def_init reads its arguments, so it must
    // match DEF_FIELDS.
    c.def("__init__",
          "(self, source_conn_conf: ConnConf, source_node: Optional[Skyberth], target_conn_conf: ConnConf, "
          "target_node: Optional[Skyberth], source_path_list: List[str], target_dir_path: str, "
          "source_path_to_cut: Optional[str] = None, skip_unmodified_files: bool = True, "
          "max_files_count: int = 10000)",
          def_init);
    c.def_property("source_text", source_text, "The source location and the part of the paths cut off, for display.",
                   "str");
    c.def_property("target_text", target_text, "The target location and folder, for display.", "str");
    c.finish();
}

}  // namespace parcelwarden
