/*
 * Holds the module's globals in one static object and builds OPResult values by looking names up
 * there at the time of each call.
 */
#include "common.hpp"

namespace linkledger {

static kvr::Globals module_globals;

void set_globals(nb::handle d) { module_globals.set(d); }

nb::object g(const char *name) { return module_globals(name); }

nb::object success() { return g("OPResult")(nb::arg("success") = true); }

nb::object error_from_handled(nb::handle msg) {
    return g("OPResult")(nb::arg("error") = true, nb::arg("msg") = msg, nb::arg("exc_info") = true);
}

}  // namespace linkledger
