// kelvaracore.safekit: the user's personal secrets in the default region,
// through the facade `vault`. Every call asks for the default region anew
// and forwards to its secret operation; nothing is kept here.
#include <kvr/kvr.hpp>

namespace safekit {
void add_vault(kvr::Module &m);
}

KVR_MODULE(safekit, m) {
    kvr::Module mod(m);
    mod.imports({"from kelvaracore.zonewarden import regions"});
    safekit::add_vault(mod);
}
