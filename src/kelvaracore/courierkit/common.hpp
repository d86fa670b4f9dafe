// What the parts of the message queue module share: the toolkit, the
// interpreter operations, the coroutine shims and their private helpers,
// and the functions that add each part.
//
// The broker client (aio-pika) is asynchronous: every member that talks to
// the broker is a real coroutine function (a shim) whose body only awaits
// and chooses the next step; what is done with each value (messages,
// arguments, routing, retry decisions, log texts) is native, in the private
// helpers the shims call. Helpers and shims see each other through one
// namespace of their own (not the module's), and reach the module's globals
// through `_m` at call time, so a name replaced in the module takes effect.
#pragma once
#include <kvr/kvr.hpp>

#include <string>

namespace courierkit {

using namespace kvr::py;

// The namespace of the coroutine shims and their helpers (the module as
// `_m`, the native helpers, the helper coroutines `add`ed to it).
using Shims = kvr::ShimSpace;

// The loggers: the module's `mq_logger` and the class logger `Courierkit.logger`.
nb::object mq_logger();
// The class Courierkit, as the module holds it now.
inline nb::object kit() { return kvr::g(KVR_S("Courierkit")); }

// config.exchange_type in lower case, "direct" when unset or empty.
std::string exchange_type(nb::handle config);

// Helpers, in the order the shims need them.
void add_wait_helpers(Shims &s);     // bounded broker steps, opening and closing connections
void add_publish_helpers(Shims &s);  // outgoing messages, publish attempts and retries
void add_consume_helpers(Shims &s);  // consumer arguments, the retry rule, task records
void add_topology_helpers(Shims &s); // declarations of apply_topology

// The classes.
void add_connection(kvr::Module &m, Shims &s);  // MQConnection
void add_courierkit(kvr::Module &m, Shims &s);  // Courierkit
void add_facade(kvr::Module &m);                // mq

// Behaviour of Courierkit's plain (not coroutine) members.
nb::object serialize_msg(nb::handle msg);
nb::object prepare_consumer_args(nb::handle func, nb::handle message);
nb::object consumer(nb::handle mq_config);
nb::object process_py_file(nb::handle py_file_path, nb::handle analyze_only);
nb::object load_consumers(nb::handle folder, nb::handle analyze_only);
nb::object register_consumers(nb::handle root_folder);
bool validate_rfc1123_subdomain(nb::handle name, nb::handle resource_type);
nb::object render_topology_template(nb::handle template_file_name, nb::handle config, nb::handle namespace_,
                                    nb::dict kwargs);
void export_topology(nb::handle config, nb::handle files_path, nb::handle namespace_, nb::handle create_user,
                     nb::handle save_user_credentials, nb::handle create_virtual_host, nb::handle create_scripts,
                     nb::handle comment_out_delete_commands);

// The process-wide consumer task list: ended tasks dropped; emptied in the
// child of a fork.
void drop_ended_consumers();
void forget_consumers_after_fork();

// The broker client package, imported on first use.
nb::handle aio_pika();

}  // namespace courierkit
