// What the parts of ledgerkit share: the class logger and the file helpers.
// Module globals (the import table in module.cpp) are read with kvr::g at
// each call, so a name replaced in the module takes effect.
#pragma once
#include <kvr/kvr.hpp>

namespace ledgerkit {

using namespace kvr::py;

// Ledgerkit.logger, which every line of the module goes to.
nb::object logger();

// os.path.join(a, b)
nb::object join(nb::handle a, const char *b);
bool exists(nb::handle path);

// Write `text` to `path` through a new file beside it that is renamed onto
// it, so a failed write never leaves a half-written file behind. The file
// keeps the mode of the one it replaces; a new file gets the default mode.
void write_text(nb::handle path, nb::handle text);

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
