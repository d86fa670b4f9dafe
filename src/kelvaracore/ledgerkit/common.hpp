// What the parts of ledgerkit share: the class logger and the file helpers.
// Module globals (the import table in module.cpp) are read with kvr::g at
// each call, so a name replaced in the module takes effect.
#pragma once
#include <kvr/kvr.hpp>

namespace ledgerkit {

using namespace kvr::py;

// os.path.join(a, b)
nb::object join(nb::handle a, const char *b);

// The interpreter that runs the migration tool, then `args` after it, run
// in the working directory with the caller's environment and streams. A
// FileNotFoundError (no interpreter) becomes FileNotFoundError with the
// missing-tool text; a non-zero exit raises CalledProcessError.
void run_tool(std::initializer_list<nb::handle> args);

void add_ledgerkit(kvr::Module &m);  // Ledgerkit
void add_db_facade(kvr::Module &m);  // db

// Members of Ledgerkit, added in this order.
void add_project(kvr::ClassBuilder &c);     // validate_conn_str, init
void add_migrations(kvr::ClassBuilder &c);  // revision, upgrade, has_static_data, upsert_static_data

}  // namespace ledgerkit
