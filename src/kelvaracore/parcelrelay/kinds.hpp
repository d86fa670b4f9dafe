// The concrete transfer handlers as a table: each kind is one row (its
// class name and base, the constructor's leading parameters, where each side
// is listed, the conversion of the source paths, the transfer and the few
// members of its own), and one function builds a class from a row
// (kinds.cpp). The behaviour the rows name lives in the handlers' files.
#pragma once
#include "common.hpp"

namespace parcelrelay {

// Where one side of a transfer is listed: inherited from the base, or by the
// local, worker or object storage status loader.
enum class Where { Inherited, Local, Worker, Cloud };

struct Side {
    Where where;
    const char *conf;  // Cloud: the handler attribute holding the bucket's configuration
};

// Lists one side of the handler (the paths in its attribute `paths`) into its
// attribute `into`; returns the listing's result.
nb::object load_side(nb::handle self, const Side &side, const char *paths, const char *into);

// A constructor parameter before the six every handler takes.
struct Lead {
    const char *name, *type;
};

struct HandlerKind {
    const char *name, *base;
    bool own_init;           // false: the base's constructor
    int n_leads;
    Lead leads[3];
    int passed_up;           // how many leading arguments go on to the base's constructor
    // After the fields are set: the call's arguments (self, leads..., the six).
    void (*init_more)(nb::handle self, const kvr::Call &c);
    nb::object (*convert)(nb::handle self);  // convert_source_paths_to_target_paths; nullptr: inherited
    Side source, target;                     // load_source_file_status, load_target_file_status
    bool load_returns_result;                // their declarations end "-> OPResult"
    void (*before_transfer)(kvr::ClassBuilder &c);  // the kind's own members bound before `transfer`
    void (*transfer)(nb::handle self);              // nullptr: inherited
    void (*after_transfer)(kvr::ClassBuilder &c);   // ... and after it
};

// local.cpp
nb::object target_roots(nb::handle self);  // also in common.hpp
void copy_local_files(nb::handle self);
void add_local_path_rule(kvr::ClassBuilder &c);

// node_to_local.cpp
nb::object worker_local_roots(nb::handle self);
void download_worker_files(nb::handle self);
void add_chunk_writer(kvr::ClassBuilder &c);

// upload.cpp
void add_worker_upload_request(kvr::ClassBuilder &c);
void add_cloud_upload_request(kvr::ClassBuilder &c);

// cloud.cpp
void start_object_storage_client(nb::handle self, const kvr::Call &c);
nb::object object_local_roots(nb::handle self);
void copy_objects(nb::handle self);
void download_objects(nb::handle self);
void add_key_rule_and_progress(kvr::ClassBuilder &c);
void add_object_progress(kvr::ClassBuilder &c);

// worker_side.cpp
void copy_on_worker(nb::handle self);
void upload_from_worker(nb::handle self);

}  // namespace parcelrelay
