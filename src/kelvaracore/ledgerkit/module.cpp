// kelvaracore.ledgerkit: an app's own database project (the folder `db`
// with its models, static data and migration environment), its revisions,
// upgrades and static data, and the `db` facade.
//
// The migration tool runs as a command of the selected interpreter; the
// object-relational library is imported inside the operation that writes.
#include "common.hpp"

namespace ledgerkit {

static kvr::Globals module_globals;

void set_globals(nb::handle d) { module_globals.set(d); }

nb::object g(const char *name) { return module_globals(name); }

void log(const char *level, nb::handle text) { g("Ledgerkit").attr("logger").attr(level)(text); }

nb::object join(nb::handle a, const char *b) { return g("os").attr("path").attr("join")(a, b); }

bool exists(nb::handle path) { return truthy(g("os").attr("path").attr("exists")(path)); }

}  // namespace ledgerkit

KVR_MODULE(ledgerkit, m) {
    kvr::Module mod(m);
    ledgerkit::set_globals(mod.globals());

    mod.add("os", kvr::import("os"));
    mod.add("shutil", kvr::import("shutil"));
    mod.add("subprocess", kvr::import("subprocess"));
    nb::object chron = kvr::import("kelvaracore.chronwarden");
    mod.add("get_logger", chron.attr("get_logger"));
    mod.add("Log", chron.attr("Log"));
    mod.add("VirtualEnvHelper", kvr::import_attr("kelvaracore.util", "VirtualEnvHelper"));
    nb::object typing = kvr::import("typing");
    mod.add("Dict", typing.attr("Dict"));

    ledgerkit::add_ledgerkit(mod);
    ledgerkit::add_db_facade(mod);
}
