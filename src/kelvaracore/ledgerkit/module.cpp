// kelvaracore.ledgerkit: an app's own database project (the folder `db`
// with its models, static data and migration environment), its revisions,
// upgrades and static data, and the `db` facade.
//
// The migration tool runs as a command of the selected interpreter; the
// object-relational library is imported inside the operation that writes.
#include "common.hpp"

namespace ledgerkit {

nb::object join(nb::handle a, const char *b) { return kvr::os_path().attr("join")(a, b); }

}  // namespace ledgerkit

KVR_MODULE(ledgerkit, m) {
    kvr::Module mod(m);
    mod.imports({
        "import os",
        "lazy import shutil",
        "lazy import subprocess",
        "from kelvaracore.chronwarden import get_logger, Log",
        "from kelvaracore.util import VirtualEnvHelper",
        "from typing import Dict",
    });

    ledgerkit::add_ledgerkit(mod);
    ledgerkit::add_db_facade(mod);
}
