// What the chat clients share: the role rule, the request and
// the refusal of a chat request.
#include "common.hpp"


namespace museforge {

// Edits the messages in place: a role that is missing, empty or "human" becomes "user", and others
// such as "assistant" stay.
void normalize_roles(nb::handle messages) {
    nb::handle role = KVR_S("role");
    nb::object it = kvr::take(PyObject_GetIter(messages.ptr()));
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        nb::object message = nb::steal(raw);
        if (!contains(message, role)) {
            message[role] = KVR_S("user");
            continue;
        }
        nb::object value = kvr::own(message[role]);
        if (!truthy(value) || eq(value, KVR_S("human"))) message[role] = KVR_S("user");
    }
    // Tells a failed iteration from the normal end, since both stop the loop.
    kvr::throw_if_error();
}

// Status 429 with body "slow down" reads "Could not call OpenAI API (429)\nslow down".
void refuse(nb::handle status, nb::handle body) {
    kvr::raise_obj(PyExc_ConnectionError, fcat({S("Could not call OpenAI API ("), status, S(")\n"), body}));
}

nb::object post_chat(nb::handle api_url, nb::handle data, nb::handle headers, nb::handle timeout_sec,
                     kvr::CallDeadline &deadline, bool streamed) {
    nb::object requests = kvr::import("requests");
    nb::dict kwargs;
    // The body goes out as ready-made JSON text, for which requests sets no Content-Type; that has
    // to come from the headers.
    kwargs["data"] = kvr::json_dumps(data);
    kwargs["headers"] = headers;
    kwargs["timeout"] = timeout_sec;
    kvr::ReplyCall call{CHAT_CALL, streamed};
    call.address = "The chat api_url";
    nb::object response = kvr::bounded_request(call, deadline, requests, "post", api_url, kwargs);
    nb::object status = response.attr("status_code");
    if (kvr::checked(PyObject_RichCompareBool(status.ptr(), nb::int_(400).ptr(), Py_GE)))
        refuse(status, response.attr("text"));
    return response;
}

nb::object post_chat(nb::handle api_url, nb::handle data, nb::handle headers, nb::handle timeout_sec) {
    // This deadline ends with the call, so a streamed reply needs the other overload, whose caller
    // owns the deadline.
    kvr::CallDeadline deadline(timeout_sec);
    return post_chat(api_url, data, headers, timeout_sec, deadline, false);
}

}  // namespace museforge
