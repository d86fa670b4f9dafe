// Credentials in texts: one mask and one reading of an address's user
// information, for every message, log record and failed text that may name
// a secret.
//
// The user information of an address is read from the scheme's "://" (the
// start of the text when it has none) to the LAST "@" of the text. The URL
// parser's network location is not used: it ends at the first "/", "?" or
// "#", which a password may hold ("http://u:pa/ss@h/x" has no password to
// the parser, so the rest of it would show). An "@" further on, in the path
// or the query ("http://h/x?mail=a@b"), makes the masked part longer than the
// user information: more is hidden, never less.
#pragma once

#include "py.hpp"

namespace kvr {

// What every credential is shown as.
inline constexpr const char *MASK = "***";

// A secret shorter than this is masked only where it stands in its address
// or header: masking every "ab" of a text would hide the text, not a secret.
inline constexpr Py_ssize_t MIN_SECRET_LENGTH = 6;

namespace detail {

// [start, at) of the user information of `url` (a str), or at == -1 when it
// has none.
inline std::pair<Py_ssize_t, Py_ssize_t> user_info_span(nb::handle url) {
    Py_ssize_t at = nb::cast<Py_ssize_t>(url.attr("rfind")("@"));
    if (at < 0) return {0, -1};
    Py_ssize_t scheme = nb::cast<Py_ssize_t>(url.attr("find")("://"));
    return {scheme >= 0 && scheme < at ? scheme + 3 : 0, at};
}

}  // namespace detail

// The user information of an address ("user:password"), or None when it
// names none (or is no str).
nb::object address_user_info(nb::handle url);

// The address with its user information shown as the mask
// ("http://***@host/x"); an address without one, or what is no str, as it
// is.
nb::object masked_address(nb::handle url);

// Sorts a list of secrets longest first, so that masking (masked_secrets)
// masks a secret holding another whole.
inline void longest_first(nb::handle secrets) {
    secrets.attr("sort")(nb::arg("key") = nb::borrow((PyObject *)&PyUnicode_Type).attr("__len__"),
                         nb::arg("reverse") = true);
}

// The texts that show an address's credentials: its user information and
// password (read as above) and, when a "/", "?" or "#" cuts the URL
// parser's network location short inside them, the part the parser reads
// and its own password part ("ann:pa" of "http://ann:pa/ss@h/": an error of
// a client quotes it as a host it cannot read). A password alone is kept
// when it is at least MIN_SECRET_LENGTH long; a "user:password" text
// whatever its length ("u:pw" is a password where it stands, and with its
// ":" no ordinary word). Longest first; none for what is no str.
nb::list address_secrets(nb::handle url);

// `text` with every one of `secrets` (texts, longest first so that a secret
// holding another is masked whole) shown as the mask; what is no str as it
// is.
nb::object masked_secrets(nb::handle text, nb::handle secrets);

// `text` (a message naming the address `url`) with the address shown masked
// (masked_address) and its address_secrets masked wherever else they stand;
// what is no str as it is.
nb::object masked_address_in(nb::handle text, nb::handle url);

}  // namespace kvr
