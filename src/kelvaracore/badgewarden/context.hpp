// What the module's classes share: the toolkit, the interpreter operations
// and a few small helpers around the clock and token claims. Module globals
// (the import table in module.cpp: requests, jwt, the settings and run-time
// context objects, the `_now` clock) are read with kvr::g at each call, so a name
// replaced in the module takes effect.
#pragma once
#include <kvr/kvr.hpp>

namespace badgewarden {

using namespace kvr::py;

// The current time in UTC (timezone-aware), read from the module's `_now`
// hook, which tests replace.
nb::object utc_now();

// datetime.fromtimestamp(seconds, tz=timezone.utc).
nb::object utc_from_timestamp(nb::handle seconds);

// timedelta(seconds=...).
nb::object seconds(nb::handle n);

// jwt.decode(token, options={"verify_signature": False}): the claims only,
// nothing checked but the token's form.
nb::object decode_unverified(nb::handle token);

// The text of a value as an f-string field shows it, kept as an
// interpreter string: user and server text (lone surrogates from a
// surrogate-escaping decoder, NUL characters) goes through whole.
inline nb::str format(nb::handle v) { return kvr::take<nb::str>(PyObject_Format(v.ptr(), nullptr)); }

}  // namespace badgewarden
