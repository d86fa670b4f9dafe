// The out-of-line code of credentials in texts (see masking.hpp).
#include "kvr/masking.hpp"

namespace kvr {

nb::object address_user_info(nb::handle url) {
    if (!PyUnicode_Check(url.ptr())) return nb::none();
    auto [start, at] = detail::user_info_span(url);
    if (at < 0) return nb::none();
    return py::slice(url, start, at);
}

nb::object masked_address(nb::handle url) {
    if (!PyUnicode_Check(url.ptr())) return nb::borrow(url);
    auto [start, at] = detail::user_info_span(url);
    if (at < 0) return nb::borrow(url);
    return py::fcat({py::slice(url, 0, start), nb::str(MASK), py::slice(url, at, PY_SSIZE_T_MAX)});
}

nb::list address_secrets(nb::handle url) {
    nb::list out;
    if (!PyUnicode_Check(url.ptr())) return out;
    auto [start, at] = detail::user_info_span(url);
    if (at < 0) return out;
    auto add_with_password = [&](nb::handle info) {
        // The first colon splits, so a password may hold colons itself: "u:a:b" gives "a:b".
        Py_ssize_t colon = nb::cast<Py_ssize_t>(info.attr("find")(":"));
        nb::object password = colon < 0 ? nb::object(nb::str("")) : py::slice(info, colon + 1, PY_SSIZE_T_MAX);
        bool with_password = PyUnicode_GET_LENGTH(password.ptr()) > 0;
        if ((with_password || PyUnicode_GET_LENGTH(info.ptr()) >= MIN_SECRET_LENGTH) && !py::contains(out, info))
            out.append(info);
        if (PyUnicode_GET_LENGTH(password.ptr()) >= MIN_SECRET_LENGTH && !py::contains(out, password))
            out.append(password);
    };
    nb::object info = py::slice(url, start, at);
    add_with_password(info);
    Py_ssize_t cut = at;
    for (const char *end : {"/", "?", "#"}) {
        Py_ssize_t i = nb::cast<Py_ssize_t>(info.attr("find")(end));
        if (i >= 0 && start + i < cut) cut = start + i;
    }
    if (cut < at) add_with_password(py::slice(url, start, cut));
    longest_first(out);
    return out;
}

nb::object masked_secrets(nb::handle text, nb::handle secrets) {
    nb::object t = nb::borrow(text);
    if (!PyUnicode_Check(t.ptr())) return t;
    // An empty secret must be skipped: str.replace with an empty pattern would put the mask
    // between all characters.
    for (nb::handle s : secrets)
        if (PyUnicode_Check(s.ptr()) && PyUnicode_GET_LENGTH(s.ptr()) > 0) t = t.attr("replace")(s, MASK);
    return t;
}

nb::object masked_address_in(nb::handle text, nb::handle url) {
    nb::object t = nb::borrow(text);
    if (!PyUnicode_Check(t.ptr()) || !PyUnicode_Check(url.ptr())) return t;
    if (address_user_info(url).is_none()) return t;
    // The whole address goes first: masking the secrets before it would alter the address in the
    // text, and this replace would no longer match.
    t = t.attr("replace")(url, masked_address(url));
    return masked_secrets(t, address_secrets(url));
}

}  // namespace kvr
