// Turning a failed HTTP reply of a platform service into a message and
// details. Every HTTP client of the package (console, model host, app host)
// reads failed replies the same way, so the algorithm lives here once.
#pragma once

#include "util.hpp"

#include <utility>

namespace kvr {

// (msg, details) for a failed reply, joined to the given ones:
// - a JSON body with "msg": msg + "\n" + str(value), every backslash-n pair
//   of the value's text turned into a line break;
// - a JSON body with "details": details + that value (which must be text),
//   otherwise details + the whole reply text;
// - when any of that fails: ("Connection error <status>", reply text), the
//   given texts dropped; when even that fails: ("Unknown connection error.", "").
// Only the Exception family is caught; an interruption passes through.
inline std::pair<nb::object, nb::object> response_err_details(nb::handle response, nb::handle msg,
                                                              nb::handle details) {
    return try_except(
        [&]() -> std::pair<nb::object, nb::object> {
            nb::object body = response.attr("json")();
            nb::object m = nb::borrow(msg), d = nb::borrow(details);
            nb::str msg_key("msg"), details_key("details");
            if (contains(body, msg_key)) {
                nb::object v = take(PyObject_GetItem(body.ptr(), msg_key.ptr()));
                nb::object shown = to_str(v).attr("replace")(nb::str("\\n"), nb::str("\n"));
                m = add(add(m, nb::str("\n")), shown);
            }
            if (contains(body, details_key)) {
                nb::object v = take(PyObject_GetItem(body.ptr(), details_key.ptr()));
                d = add(d, v);
            } else {
                nb::object t = response.attr("text");
                d = add(d, t);
            }
            return {m, d};
        },
        [&](nb::python_error &) -> std::pair<nb::object, nb::object> {
            return try_except(
                [&]() -> std::pair<nb::object, nb::object> {
                    nb::object status = response.attr("status_code");
                    nb::object t = response.attr("text");
                    return {add(nb::str("Connection error "), to_str(status)), t};
                },
                [&](nb::python_error &) -> std::pair<nb::object, nb::object> {
                    return {nb::str("Unknown connection error."), nb::str("")};
                });
        });
}

}  // namespace kvr
