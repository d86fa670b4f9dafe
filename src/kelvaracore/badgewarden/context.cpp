#include "context.hpp"

namespace badgewarden {

// The module's clock (the `_now` hook, local time) as the same moment in UTC:
// a local reading carries its DST fold, so the conversion is exact.
nb::object utc_now() {
    return kvr::now_hook().attr(KVR_S("astimezone"))(kvr::g(KVR_S("timezone")).attr(KVR_S("utc")));
}

nb::object utc_from_timestamp(nb::handle seconds) {
    return kvr::g(KVR_S("datetime")).attr(KVR_S("fromtimestamp"))(
        seconds, nb::arg("tz") = kvr::g(KVR_S("timezone")).attr(KVR_S("utc")));
}

nb::object seconds(nb::handle n) { return kvr::g(KVR_S("timedelta"))(nb::arg("seconds") = n); }

nb::object decode_unverified(nb::handle token) {
    nb::dict options;
    options["verify_signature"] = false;
    return kvr::g(KVR_S("jwt")).attr(KVR_S("decode"))(token, nb::arg("options") = options);
}

}  // namespace badgewarden
