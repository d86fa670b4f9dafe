// The current and the default region as the modules read them: through the
// module's `regions` facade, or the package's current_region(), at each call.
#pragma once

#include "context.hpp"

namespace kvr {

#if !defined(KVR_TOOLKIT_LIBRARY)  // module code only: it reads the module's own state (function.hpp)
// The region the user works in: the module's `regions` facade's
// current_region(), None when there is none.
inline nb::object current_region_or_none() { return g(KVR_S("regions")).attr(KVR_S("current_region"))(); }

// The same, for a call that needs a region: when there is none, raises
// ConnectionError "Could not connect to current region".
inline nb::object connected_region() {
    nb::object region = current_region_or_none();
    if (region.is_none()) raise(PyExc_ConnectionError, "Could not connect to current region");
    return region;
}

// The default region: the module's `regions` facade's get_default_region().
inline nb::object default_region() { return g(KVR_S("regions")).attr(KVR_S("get_default_region"))(); }
#endif

// The package's current region, kelvaracore.current_region(): the region
// module the build exports picks it, and ConnectionError says when there is
// none. Looked up at each call, so a replaced package function takes effect.
inline nb::object package_current_region() { return import("kelvaracore").attr("current_region")(); }

}  // namespace kvr
