// Addresses of the platform's services: the cluster's service domain, and
// outside values placed into URLs as one path segment or one query value.
//
// Not included by kvr.hpp: `#include <kvr/addresses.hpp>` where addresses
// are built.
#pragma once

#include "util.hpp"

namespace kvr {

// The DNS suffix under which the cluster names its services, written after
// a service's namespace ("kvr-svc-x." + namespace + CLUSTER_SERVICE_DOMAIN).
// It starts with its dot, so that finding it in a URL matches whole labels.
inline constexpr const char *CLUSTER_SERVICE_DOMAIN = ".svc.cluster.local";

// The f-string text of `value` (f"{value}") percent-quoted with nothing kept safe but
// letters, digits and "-_.~": "/", "?", "#", "&", "=" and "%" become escapes,
// so the text stays one path segment or one query value. Plain names come
// back unchanged.
inline nb::object url_quote(nb::handle value) {
    static Lazy quote("urllib.parse", "quote");
    return quote(py::fcat({value}), nb::arg("safe") = "");
}

// Whether path_segment() accepts an empty text (an empty segment, "//").
enum class EmptySegment { Refused, Allowed };

// One path segment of an address: url_quote(value). "." and ".." are refused
// with ValueError "<what> cannot be '..'<where>", since HTTP clients fold dot
// segments and the address would name another path; "" as well unless
// allowed (an empty id would name the whole collection).
inline nb::object path_segment(nb::handle value, const char *what, const char *where = "",
                               EmptySegment empty = EmptySegment::Refused) {
    nb::object t = py::fcat({value});
    bool refused = t.equal(nb::str(".")) || t.equal(nb::str("..")) ||
                   (empty == EmptySegment::Refused && t.equal(nb::str("")));
    if (refused)
        raise_obj(PyExc_ValueError,
                  py::fcat({nb::str(what), nb::str(" cannot be "), nb::repr(t), nb::str(where)}));
    return url_quote(t);
}

}  // namespace kvr
