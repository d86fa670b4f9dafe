// The results the modules hand back: the module's OPResult for a call that
// went well or failed, and a key of the worker replies' footer, read at each
// call.
#pragma once

#include "context.hpp"

namespace kvr {

#if !defined(KVR_TOOLKIT_LIBRARY)  // module code only: it reads the module's own state (function.hpp)
// A key of the worker replies' footer: the module's APIFooter.<name>, read at
// each call.
inline nb::object footer_key(const char *name) { return g(KVR_S("APIFooter")).attr(name); }

// The module's OPResult(success=True): a call that went well.
inline nb::object op_success() { return g(KVR_S("OPResult"))(nb::arg("success") = true); }

// The module's OPResult(error=True, msg=msg), with details=details when given:
// a call that failed.
template <typename M> inline nb::object op_error(const M &msg, nb::handle details = nb::handle()) {
    if (!details.is_valid()) return g(KVR_S("OPResult"))(nb::arg("error") = true, nb::arg("msg") = msg);
    return g(KVR_S("OPResult"))(nb::arg("error") = true, nb::arg("msg") = msg, nb::arg("details") = details);
}

// The same with the details of `error`, the error that failed the call (the
// module's Err.get_ex_details of it).
template <typename M> inline nb::object op_error_from(const M &msg, nb::python_error &error) {
    return op_error(msg, g(KVR_S("Err")).attr(KVR_S("get_ex_details"))(error.value()));
}

// The same for a failure the caller is handling: OPResult(error=True,
// msg=msg, exc_info=True) keeps the handled error's traceback.
template <typename M> inline nb::object op_error_handled(const M &msg) {
    return g(KVR_S("OPResult"))(nb::arg("error") = true, nb::arg("msg") = msg, nb::arg("exc_info") = true);
}
#endif

}  // namespace kvr
