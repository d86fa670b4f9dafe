// The local store of defined connections (records in the user configuration,
// section "connections", key "data") and the enumeration of connection kinds.
//
// Every change is a read of the whole saved list, an edit and a write of the
// whole list. All stores of the process share one configuration object, so
// they share one lock around that read-edit-write: two threads changing the
// list at once would otherwise both edit the list as it was before either
// wrote, and the second write would drop the first change.
#include "common.hpp"

namespace linkledger {

namespace {

// The store's process-wide change lock (a class attribute, so every store
// and every subclass waits on the same one).
nb::object store_lock(nb::handle self) { return self.attr("_change_lock"); }

const char *const LOCK_WHAT = "the saved connections lock";

nb::object saved(nb::handle self) { return self.attr("basetuning").attr("linkledger_confs"); }

void save(nb::handle self, nb::handle holder) { self.attr("basetuning").attr("linkledger_confs") = holder; }

// The position of the first saved record whose uuid equals `conn_uuid`, or
// -1; every record reached must be a saved connection record.
Py_ssize_t find_first(nb::handle records, nb::handle conn_uuid) {
    nb::object record_cls = kvr::g("DefinedConnectionConfiguration");
    Py_ssize_t n = length(records);
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object record = kvr::own(records[i]);
        kvr::check(is_instance(record, record_cls));
        if (eq(record.attr("uuid"), conn_uuid)) return i;
    }
    return -1;
}

void store_init(nb::handle self) {
    self.attr("basetuning") = kvr::g("basetuning_glbl");
    self.attr("logger") = kvr::g("get_logger")(kvr::g("Log").attr("CORE"));
}

nb::list get_connections(nb::handle self, nb::handle region) {
    nb::list out;
    nb::object records = saved(self).attr("linkledger_conf_list");
    nb::object cloud = region.attr("cloud"), name = region.attr("name");
    nb::object convert = kvr::g("DefinedConnection").attr("from_linkledger_conf");
    for (nb::handle record : records) {
        if (!eq(record.attr("cloud"), cloud)) continue;
        if (!eq(record.attr("region_name"), name)) continue;
        out.append(convert(record));
    }
    return out;
}

void add_connection(nb::handle self, nb::handle conn) {
    if (conn.is_none()) {
        kvr::log(self.attr("logger"), "warning", "Can not add None connection!");
        return;
    }
    kvr::TimedLock guard(store_lock(self), kvr::LOCK_TIMEOUT_SEC, LOCK_WHAT);
    nb::object holder = saved(self);
    nb::object record = conn.attr("to_linkledger_conf")();
    holder.attr("linkledger_conf_list").attr("append")(record);
    save(self, holder);
}

void update_connection(nb::handle self, nb::handle conn) {
    if (conn.is_none()) {
        kvr::log(self.attr("logger"), "warning", "Can not update None connection!");
        return;
    }
    kvr::TimedLock guard(store_lock(self), kvr::LOCK_TIMEOUT_SEC, LOCK_WHAT);
    nb::object holder = saved(self);
    nb::object records = holder.attr("linkledger_conf_list");
    Py_ssize_t i = find_first(records, conn.attr("uuid"));
    if (i >= 0) {
        nb::object record = conn.attr("to_linkledger_conf")();
        records[nb::int_(i)] = record;
    }
    save(self, holder);
}

void delete_connection(nb::handle self, nb::handle conn_uuid) {
    kvr::TimedLock guard(store_lock(self), kvr::LOCK_TIMEOUT_SEC, LOCK_WHAT);
    nb::object holder = saved(self);
    nb::object records = holder.attr("linkledger_conf_list");
    Py_ssize_t i = find_first(records, conn_uuid);
    if (i >= 0) records.attr("pop")(i);
    save(self, holder);
}

}  // namespace

void add_local_store(kvr::Module &m) {
    kvr::ClassBuilder c(m, "DefinedConnectionLocalReaderWriter");
    c.doc("Data connections saved in the user configuration, for regions whose connections no console keeps.");
    c.attr("_change_lock", kvr::new_lock());
    c.def("__init__", "(self)", store_init);
    c.def("get_connections", "(self, region: CloudRegion) -> List[DefinedConnection]", get_connections,
          "The region's saved connections, in saved order.");
    c.def("add_connection", "(self, linkledger: DefinedConnection)", add_connection,
          "Append the connection to the saved list and save the configuration.");
    c.def("update_connection", "(self, linkledger: DefinedConnection)", update_connection,
          "Replace the first saved record with the connection's uuid, in its place, and save.");
    c.def("delete_connection", "(self, conn_uuid: str)", delete_connection,
          "Remove the first saved record with that uuid, and save.");
    c.finish();
}

void add_connection_type(kvr::Module &m) {
    // Integer values, and no int mix-in: a member is not equal to its number.
    kvr::EnumBuilder e(m, "DefinedConnectionType");
    e.member("DATA_CONNECTION", 1L)
        .member("WN_FILE", 2L)
        .member("MODEL", 3L)
        .member("WORKFLOW", 4L)
        .member("EXPERIMENT", 5L)
        .member("OBSERVABILITY", 6L)
        .member("APP", 7L)
        .finish();
}

}  // namespace linkledger
