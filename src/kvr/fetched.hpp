// Names given to a file loader that are addresses.
//
// pandas opens a name it reads as an address (an http, ftp or file URL, or
// any "<scheme>://" path fsspec serves: s3, gs, ...) by itself, outside the
// gateway: no deadline over the whole fetch, no limit on the body, and a
// pickle fetched that way is unpickled. A loader hands pandas
// loader_source(name) instead: a local path as it is, an http(s) address
// fetched through the gateway (bounded_request: one deadline, the body
// limit, redirects and credentials kept to the origin, the address read
// once) as the bytes of its reply, any other address refused.
//
// Not included by kvr.hpp: `#include <kvr/fetched.hpp>` where loaders are
// called.
#pragma once

#include "replies.hpp"

namespace kvr {

// Whether pandas opens `name` itself as an address rather than as a local
// path: its own two tests (a URL of a scheme urllib knows, or a
// "<scheme>://" path for fsspec), after a path-like object is made text as
// pandas makes it. Buffers and other objects are no address.
inline bool names_an_address(nb::handle name) {
    static Lazy is_url("pandas.io.common", "is_url");
    static Lazy is_fsspec_url("pandas.io.common", "is_fsspec_url");
    nb::object text = nb::borrow(name);
    if (!PyUnicode_Check(name.ptr())) {
        if (!PyObject_HasAttrString(name.ptr(), "__fspath__")) return false;
        text = take(PyOS_FSPath(name.ptr()));
    }
    return py::truthy(is_url(text)) || py::truthy(is_fsspec_url(text));
}

// What a file loader reads for `name`: the name as it is when pandas would
// read it as a local path (or it is a buffer); for an http(s) address, the
// reply's bytes in a BytesIO, fetched with `client()` (the requests module
// as the caller binds it, asked for only then: reading local files never
// imports the HTTP client) through the gateway within `timeout`, a failed
// reply being requests' HTTPError naming the call and the status; any other
// address is refused with ValueError before anything is fetched. The
// address itself is never quoted (it may carry a password).
template <class Client>
nb::object loader_source(const ReplyCall &c, Client &&client, nb::handle name, nb::handle timeout) {
    if (!names_an_address(name)) return nb::borrow(name);
    static Lazy urlsplit("urllib.parse", "urlsplit");
    nb::object url = PyUnicode_Check(name.ptr()) ? nb::borrow(name) : take(PyOS_FSPath(name.ptr()));
    nb::object scheme = urlsplit(url).attr("scheme").attr("lower")();
    if (!py::eq(scheme, nb::str("http")) && !py::eq(scheme, nb::str("https")))
        raise_obj(PyExc_ValueError,
                  py::fcat({nb::str(c.call), nb::str(": "), nb::repr(scheme),
                            nb::str(" addresses are not read; give a local path or an http(s) address. "
                                    "Nothing was fetched.")}));
    nb::dict kwargs;
    kwargs["timeout"] = timeout;
    nb::object reply = bounded_request(c, client(), "get", url, kwargs);
    nb::object status = reply.attr("status_code");
    if (checked(PyObject_RichCompareBool(status.ptr(), nb::int_(400).ptr(), Py_GE)) == 1)
        raise_obj(import_attr("requests.exceptions", "HTTPError"),
                  py::fcat({nb::str(c.call), nb::str(" failed: "), status, nb::str(" "), reply.attr("reason"),
                            nb::str(": "), reply.attr("text")}));
    return import_attr("io", "BytesIO")(reply.attr("content"));
}

}  // namespace kvr
