// What the module's classes share: the module's own namespace, read at each
// call so that names bound at load (requests, jwt, the settings and run-time
// context objects, the clock) can be replaced the way one replaces a name
// in a Python module, and a few small helpers around it.
#pragma once
#include <kvr/kvr.hpp>

namespace badgewarden {

// Set once while the module loads.
void set_namespace(nb::handle module_dict);

// A name bound in the module's namespace (KeyError-free: the module binds
// every name used here while it loads).
nb::object global(const char *name);

// datetime.now(timezone.utc), through the module's `datetime` name.
nb::object utc_now();

// datetime.fromtimestamp(seconds, tz=timezone.utc).
nb::object utc_from_timestamp(nb::handle seconds);

// timedelta(seconds=...).
nb::object seconds(nb::handle n);

// jwt.decode(token, options={"verify_signature": False}): the claims only,
// nothing checked but the token's form.
nb::object decode_unverified(nb::handle token);

// obj[key], raising as the interpreter does (KeyError naming the key).
nb::object item(nb::handle obj, nb::handle key);
inline nb::object item(nb::handle obj, const char *key) { return item(obj, nb::str(key)); }

// The text of a value as an f-string field shows it, kept as an
// interpreter string: user and server text (lone surrogates from a
// surrogate-escaping decoder, NUL characters) goes through whole.
nb::str format(nb::handle v);

// raise type(msg) from cause, with the message text kept whole.
[[noreturn]] void raise_from_text(nb::python_error &cause, nb::handle type, nb::handle msg);

using namespace kvr::py;

}  // namespace badgewarden
