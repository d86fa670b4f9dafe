// JWTInfo: the claims of a console access or refresh token, and whether it
// is about to expire. With a public key the token's RS256 signature and the
// library's standard claim checks are verified; without one the claims are
// only read (callers use it for tokens they hold themselves).
#include "jwt_info.hpp"
#include "context.hpp"

namespace badgewarden {

namespace {

void jwt_info_init(nb::handle self, nb::handle token, nb::handle key, nb::handle min_validity) {
    nb::object jwt = kvr::g(KVR_S("jwt"));
    nb::object claims;
    if (!key.is_none() && truthy(key)) {
        nb::list algorithms;
        algorithms.append("RS256");
        claims = jwt.attr(KVR_S("decode"))(token, key, nb::arg("algorithms") = algorithms);
    } else {
        claims = decode_unverified(token);
    }

    nb::object token_type = claims.attr(KVR_S("get"))("token_type");
    self.attr(KVR_S("token_type")) = token_type;
    if (truthy(token_type) && !token_type.equal(nb::str("access")) && !token_type.equal(nb::str("refresh")) &&
        kvr::assertions_enabled())
        kvr::raise_obj(PyExc_AssertionError, add(nb::str("Unknown JWT token type "), format(token_type)));

    self.attr(KVR_S("expiry_date_utc")) = utc_from_timestamp(item(claims, "exp"));
    self.attr(KVR_S("issued_date_utc")) = utc_from_timestamp(item(claims, "iat"));
    self.attr(KVR_S("user_id")) = kvr::to_int(item(claims, "user_id"));
    self.attr(KVR_S("issuer")) = item(claims, "iss");
    self.attr(KVR_S("email")) = item(claims, "sub");
    self.attr(KVR_S("username")) = item(claims, "username");
    self.attr(KVR_S("min_token_validity_sec")) = min_validity;
}

bool expired(nb::handle self) {
    nb::object deadline = self.attr(KVR_S("expiry_date_utc")) - seconds(self.attr(KVR_S("min_token_validity_sec")));
    return deadline < utc_now();
}

}  // namespace

void add_jwt_info(kvr::Module &m) {
    kvr::ClassBuilder c(m, "JWTInfo");
    c.doc("Decoded claims of a JWT access or refresh token.");
    c.def("__init__", "(self, token: str, jwt_public_key: str | None = None, min_token_validity_sec: int = 30)",
          jwt_info_init);
    c.def_property("expired", expired, "True once the token expires within `min_token_validity_sec` seconds.",
                   "bool");
    c.finish();
}

}  // namespace badgewarden
