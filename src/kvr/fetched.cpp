// The out-of-line code of loaders' addresses and of object storage clients sent through the gateway (see
// fetched.hpp).
#include "kvr/fetched.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

namespace kvr {

bool names_an_address(nb::handle name) {
    static Lazy is_url("pandas.io.common", "is_url");
    static Lazy is_fsspec_url("pandas.io.common", "is_fsspec_url");
    nb::object text = nb::borrow(name);
    if (!PyUnicode_Check(name.ptr())) {
        if (!PyObject_HasAttrString(name.ptr(), "__fspath__")) return false;
        text = take(PyOS_FSPath(name.ptr()));
    }
    return py::truthy(is_url(text)) || py::truthy(is_fsspec_url(text));
}

namespace detail {

constinit thread_local StorageCall *storage_call = nullptr;

namespace {

// The body of a reply the gateway has read whole, as the raw stream
// botocore's response reads it from (its `stream()`).
nb::object read_body_stream(nb::handle content) {
    static Lazy raw_reply("urllib3.response", "HTTPResponse");
    static Lazy bytes_io("io", "BytesIO");
    return raw_reply(nb::arg("body") = bytes_io(content), nb::arg("preload_content") = false,
                     nb::arg("decode_content") = false);
}

// What a streamed success's reader keeps: the reply, the deadline its reads
// share, and whether that is a storage call's whole deadline (each read
// within what is left of it) or the request's own (each read a wait of its
// own).
struct StreamedBody {
    std::string call;
    std::shared_ptr<CallDeadline> deadline;
    bool whole;
    nb::object response, raw;
};

nb::object read_piece(StreamedBody &b, Py_ssize_t n) {
    if (b.whole) b.deadline->begin();
    else b.deadline->arm();
    struct Disarm {
        CallDeadline &d;
        ~Disarm() { d.disarm(); }
    } disarm{*b.deadline};
    nb::object piece = b.deadline->watch([&]() { return read_stream_piece(b.call.c_str(), *b.deadline, b.raw, n); });
    // The body read to its end: its connection goes back to the session's
    // pool, for the call's next request.
    if (PyBytes_GET_SIZE(piece.ptr()) == 0) call_quietly(b.raw, "release_conn");
    return piece;
}

nb::object read_body(StreamedBody &b, nb::handle amt) {
    if (!amt.is_none() && nb::cast<Py_ssize_t>(amt) >= 0) {
        Py_ssize_t n = nb::cast<Py_ssize_t>(amt);
        if (n == 0) return nb::bytes("", 0);
        // As many bytes as asked, short only at the end of the body.
        nb::list pieces;
        Py_ssize_t have = 0;
        while (have < n) {
            nb::object piece = read_piece(b, std::min<Py_ssize_t>(n - have, REPLY_READ_SIZE));
            if (PyBytes_GET_SIZE(piece.ptr()) == 0) break;
            have += PyBytes_GET_SIZE(piece.ptr());
            pieces.append(piece);
        }
        if (py::length(pieces) == 1) return pieces[0];
        return nb::bytes("", 0).attr("join")(pieces);
    }
    nb::list pieces;
    for (;;) {
        nb::object piece = read_piece(b, REPLY_READ_SIZE);
        if (PyBytes_GET_SIZE(piece.ptr()) == 0) break;
        pieces.append(piece);
    }
    return nb::bytes("", 0).attr("join")(pieces);
}

// The raw stream of a streamed success: read(amt), stream(amt), close()
// and readable(), each read within the deadline.
nb::object streamed_body_stream(std::shared_ptr<StreamedBody> b) {
    static Lazy namespace_class("types", "SimpleNamespace");
    nb::object out = namespace_class();
    out.attr("read") = function("read", "(amt=None, decode_content=None)",
                                [b](nb::handle amt, nb::handle) { return read_body(*b, amt); });
    out.attr("stream") = function("stream", "(amt=65536, decode_content=None)", [b](nb::handle amt, nb::handle) {
        Py_ssize_t n = amt.is_none() ? REPLY_READ_SIZE : nb::cast<Py_ssize_t>(amt);
        return take(PyCallIter_New(function("read", "()", [b, n]() { return read_body(*b, nb::int_(n)); }).ptr(),
                                   nb::bytes("", 0).ptr()));
    });
    out.attr("close") = function("close", "()", [b]() { call_quietly(b->response, "close"); });
    out.attr("readable") = function("readable", "()", []() { return true; });
    return out;
}

// The object storage client's own error for a failed request of the HTTP
// client (`e`): a connect or read that timed out, a TLS failure, a
// connection refused or broken; None for any other (a refusal of the
// gateway, a body past its limit).
nb::object client_error_of(nb::python_error &e, nb::handle url) {
    static const std::pair<const char *, const char *> kinds[] = {
        {"ConnectTimeout", "ConnectTimeoutError"}, {"ReadTimeout", "ReadTimeoutError"},
        {"SSLError", "SSLError"},                  {"ConnectionError", "EndpointConnectionError"}};
    for (auto [theirs, ours] : kinds) {
        if (!e.matches(import_attr("requests.exceptions", theirs))) continue;
        nb::object made = import_attr("botocore.exceptions", ours)(nb::arg("endpoint_url") = url,
                                                                   nb::arg("error") = e.value());
        PyException_SetCause(made.ptr(), nb::borrow(e.value()).release().ptr());
        return made;
    }
    return nb::none();
}

}  // namespace

nb::object send_storage_request(nb::handle config, nb::handle verify, nb::handle request) {
    static Lazy aws_response("botocore.awsrequest", "AWSResponse");
    static Lazy no_auth([]() -> nb::object {
        // An auth of its own: the HTTP client then reads no netrc entry,
        // whose Basic credentials would replace the signed Authorization.
        return function("keep_signed_authorization", "(request)", [](nb::handle r) { return nb::borrow(r); });
    });
    nb::object url = request.attr("url");
    std::string method = lower(utf8(request.attr("method")));
    nb::dict headers;
    bool chunked = false;
    for (nb::handle item : request.attr("headers").attr("items")()) {
        nb::object k = item[0], v = item[1];
        headers[k] = v;
        if (PyUnicode_Check(k.ptr()) && lower(utf8(k)) == "transfer-encoding") {
            nb::object text = PyBytes_Check(v.ptr()) ? nb::object(v.attr("decode")("latin-1")) : nb::object(v);
            chunked = PyUnicode_Check(text.ptr()) && lower(utf8(text)) == "chunked";
        }
    }
    nb::dict kwargs;
    kwargs["headers"] = headers;
    nb::object body = request.attr("body");
    if (!body.is_none()) {
        // A body sent in chunks (with a trailer of its checksum) as an
        // iterator of its pieces, so the HTTP client sends it chunked too
        // and never measures it.
        if (chunked && PyObject_HasAttrString(body.ptr(), "read"))
            body = take(PyCallIter_New(import_attr("functools", "partial")(body.attr("read"), 64 * 1024).ptr(),
                                       nb::bytes("", 0).ptr()));
        kwargs["data"] = body;
    }
    kwargs["allow_redirects"] = false;
    kwargs["verify"] = verify;
    kwargs["auth"] = no_auth.get();
    // The proxy the client itself would use: its configured one, else the
    // environment's for the URL's scheme (HTTP(S)_PROXY, NO_PROXY), never
    // ALL_PROXY, which the storage client does not read ("all" given as
    // None keeps the HTTP client from taking it from the environment).
    nb::dict proxies;
    proxies["all"] = nb::none();
    nb::object configured = config.attr("proxies");
    if (!configured.is_none())
        for (const char *scheme : {"http", "https"}) {
            nb::object given = configured.attr("get")(scheme);
            if (!given.is_none()) proxies[scheme] = given;
        }
    kwargs["proxies"] = proxies;
    kwargs["timeout"] = nb::make_tuple(config.attr("connect_timeout"), config.attr("read_timeout"));

    StorageCall *in_call = storage_call;
    bool streamed = py::truthy(request.attr("stream_output"));
    auto kept = std::make_shared<StreamedBody>();
    kept->call = in_call ? in_call->call : "The object storage request";
    kept->whole = in_call != nullptr;
    ReplyCall c{kept->call.c_str()};
    c.streamed = streamed;
    kept->deadline = in_call ? in_call->deadline : std::make_shared<CallDeadline>(nb::object(kwargs["timeout"]));
    nb::object sender = in_call ? in_call->session : import("requests");
    nb::object response = try_except(
        [&]() { return bounded_request(c, *kept->deadline, sender, method.c_str(), url, kwargs); },
        [&](nb::python_error &e) -> nb::object {
            // The call's time up stays the gateway's time-out; the failure of
            // one wait or one connection becomes the client's own error of
            // it, which the client retries as it retries its own.
            if (kept->deadline->expired()) throw e;
            nb::object error = client_error_of(e, url);
            if (error.is_none()) throw e;
            raise_obj(nb::handle((PyObject *)Py_TYPE(error.ptr())), error);
        });
    nb::object status = response.attr("status_code");
    bool success = checked(PyObject_RichCompareBool(status.ptr(), nb::int_(300).ptr(), Py_LT)) == 1;
    bool failed = checked(PyObject_RichCompareBool(status.ptr(), nb::int_(400).ptr(), Py_GE)) == 1;
    nb::object raw;
    if (!streamed || failed || is_redirect(response)) {
        raw = read_body_stream(response.attr("content"));  // read by the gateway
    } else if (!success) {
        // Another answer to a streamed request (a 301 without a Location):
        // the client reads it whole, so it is read as a failed reply is,
        // to ERROR_REPLY_LIMIT, within the deadline, the request's
        // credentials masked.
        if (kept->whole) kept->deadline->begin();
        else kept->deadline->arm();
        nb::object text = try_except(
            [&]() { return kept->deadline->watch([&]() { return failed_reply_text(response, kept->call.c_str()); }); },
            [&](nb::python_error &e) -> nb::object {
                kept->deadline->disarm();
                if (kept->deadline->fired()) raise_reply_timeout(kept->call.c_str(), kept->deadline->seconds());
                throw e;
            });
        kept->deadline->disarm();
        text = masked_secrets(text, sent_secrets(request_secrets(url, kwargs), response));
        raw = read_body_stream(text.attr("encode")("utf-8"));
    } else {
        kept->response = response;
        kept->raw = response.attr("raw");
        raw = streamed_body_stream(kept);
    }
    return aws_response(url, status, response.attr("headers"), raw);
}

}  // namespace detail

nb::object storage_through_gateway(nb::handle client, nb::handle verify) {
    nb::object config = client.attr("meta").attr("config");
    nb::object keep_verify = nb::borrow(verify);
    // The certificates the client would trust: the bundle AWS_CA_BUNDLE names
    // in place of the default ones.
    if (verify.is(Py_True)) {
        nb::object bundle = import("os").attr("environ").attr("get")("AWS_CA_BUNDLE");
        if (py::truthy(bundle)) keep_verify = bundle;
    }
    nb::object send = function("send_through_gateway", "(request, **kwargs)",
                               [config, keep_verify](nb::handle request, nb::handle) {
                                   return detail::send_storage_request(config, keep_verify, request);
                               });
    client.attr("meta").attr("events").attr("register")("before-send.s3", send,
                                                        nb::arg("unique_id") = "kvr.send_through_gateway");
    return nb::borrow(client);
}

}  // namespace kvr
