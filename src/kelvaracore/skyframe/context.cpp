/*
 * Hashes text to MD5, writes hex digits as a UUID and rounds numbers, each through the
 * interpreter's own functions, so results match those of Python code.
 */
#include "context.hpp"

namespace skyframe {

nb::object md5_hex(nb::handle text) {
    nb::object data = text.attr(KVR_S("encode"))("utf-8");
    // usedforsecurity=False lets this run on builds that block MD5 for security use.
    nb::object digest = kvr::g(KVR_S("hashlib")).attr(KVR_S("md5"))(data, nb::arg("usedforsecurity") = false);
    return digest.attr(KVR_S("hexdigest"))();
}

nb::object uuid_text(nb::handle hex_digits) { return to_str(kvr::g(KVR_S("UUID"))(hex_digits)); }

// builtins.round, read at each call.
static nb::object round_fn() {
    static kvr::Lazy builtins("builtins", nullptr);
    return builtins.attr("round");
}

nb::object round_to(nb::handle x, int digits) { return round_fn()(x, digits); }
nb::object round_whole(nb::handle x) { return round_fn()(x); }

}  // namespace skyframe
