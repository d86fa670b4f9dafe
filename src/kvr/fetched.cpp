// The out-of-line code of loaders' addresses and of object storage clients sent through the gateway (see
// fetched.hpp).
#include "kvr/fetched.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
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

// What a streamed success's reader keeps: the reply, the deadline its reads
// share, and whether that is a storage call's whole deadline (each read
// within what is left of it) or the request's own (each read a wait of its
// own).
struct StreamedBody {
    std::string call;
    std::shared_ptr<CallDeadline> deadline;
    bool whole;
    nb::object response, raw;
    long long most = -1;  // the bytes the body may give (-1: no bound of its own)
    long long have = 0;
};

// A body that gave more than the object it is of: closed, and the read
// refused (an error the managed download does not take for a broken
// connection to try again).
[[noreturn]] void refuse_longer_body(StreamedBody &b) {
    call_quietly(b.response, "close");
    raise_obj(import_attr("boto3.exceptions", "S3TransferFailedError"),
              py::fcat({nb::str(b.call.c_str()), nb::str(": the object's body is longer than its "),
                        nb::int_(b.most), nb::str(" bytes; the rest was not read")}));
}

nb::object read_piece(StreamedBody &b, Py_ssize_t n) {
    if (b.whole) b.deadline->begin();
    else b.deadline->arm();
    struct Disarm {
        CallDeadline &d;
        ~Disarm() { d.disarm(); }
    } disarm{*b.deadline};
    nb::object piece = b.deadline->watch([&]() { return read_stream_piece(b.call.c_str(), *b.deadline, b.raw, n); });
    b.have += PyBytes_GET_SIZE(piece.ptr());
    if (b.most >= 0 && b.have > b.most) refuse_longer_body(b);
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
// client (`e`), as the client makes it of its own HTTP client's: a connect
// or read that timed out, a TLS failure, a proxy that failed, a connection
// that could not be made, or one that broke after it was made (a send that
// waited past its time-out, the peer not reading, included); None for any
// other (a refusal of the gateway, a body past its limit).
// A broken connection's reason (urllib3's ProtocolError): a send that
// waited past its time-out (a peer not reading) is a read time-out.
const char *broken_connection_error(nb::handle protocol_error) {
    nb::object inner = protocol_error.attr("args");
    bool waited = py::length(inner) > 1 && py::is_instance(nb::object(inner[1]), PyExc_TimeoutError);
    return waited ? "ReadTimeoutError" : "ConnectionClosedError";
}

nb::object client_error_of(nb::python_error &e, nb::handle url, nb::handle proxies) {
    static Lazy exceptions("requests.exceptions", nullptr);
    static Lazy pool_errors("urllib3.exceptions", nullptr);
    static Lazy protocol_error("urllib3.exceptions", "ProtocolError");
    const char *ours = nullptr;
    // The HTTP client's own errors (the pool's send), as the storage client
    // makes them of its own HTTP client's; then the requests package's (a
    // body's read, as the gateway raises them).
    if (e.matches(pool_errors.attr("SSLError"))) ours = "SSLError";
    else if (e.matches(pool_errors.attr("ProxyError"))) ours = "ProxyConnectionError";
    else if (e.matches(pool_errors.attr("NewConnectionError")) || e.matches(import_attr("socket", "gaierror")))
        ours = "EndpointConnectionError";
    else if (e.matches(pool_errors.attr("ConnectTimeoutError"))) ours = "ConnectTimeoutError";
    else if (e.matches(pool_errors.attr("ReadTimeoutError"))) ours = "ReadTimeoutError";
    else if (e.matches(protocol_error.get())) ours = broken_connection_error(e.value());
    else if (e.matches(exceptions.attr("ConnectTimeout"))) ours = "ConnectTimeoutError";
    else if (e.matches(exceptions.attr("ReadTimeout"))) ours = "ReadTimeoutError";
    else if (e.matches(exceptions.attr("SSLError"))) ours = "SSLError";
    else if (e.matches(exceptions.attr("ProxyError"))) ours = "ProxyConnectionError";
    else if (e.matches(exceptions.attr("ConnectionError"))) {
        // requests' ConnectionError holds urllib3's reason: a broken
        // connection (ProtocolError) was made, any other was not.
        nb::object reason = e.value().attr("args");
        bool broken = py::length(reason) > 0 && py::is_instance(nb::object(reason[0]), protocol_error.get());
        ours = broken ? broken_connection_error(nb::object(reason[0])) : "EndpointConnectionError";
    }
    if (!ours) return nb::none();
    nb::dict kwargs;
    kwargs["endpoint_url"] = url;
    kwargs["error"] = e.value();
    if (std::strcmp(ours, "ProxyConnectionError") == 0) {
        // The proxy named as the client names it: the one of the URL's scheme.
        nb::object scheme = PyUnicode_Check(url.ptr()) ? nb::object(url.attr("partition")("://")[0].attr("lower")())
                                                       : nb::object(nb::none());
        nb::object proxy = PyDict_Check(proxies.ptr()) ? nb::borrow<nb::dict>(proxies).attr("get")(scheme)
                                                       : nb::object(nb::none());
        kwargs["proxy_url"] = masked_address(proxy.is_none() ? nb::borrow(url) : proxy);
    }
    nb::object made = take(PyObject_Call(import_attr("botocore.exceptions", ours).ptr(), nb::tuple().ptr(),
                                         kwargs.ptr()));
    PyException_SetCause(made.ptr(), nb::borrow(e.value()).release().ptr());
    return made;
}

// The bytes a request's Range ("bytes=a-b", "bytes=a-") asks of an object
// of `size` bytes (-1 when unknown); -1 when it names none it can tell.
long long range_length(nb::handle range, long long size) {
    if (!range.is_valid() || range.is_none()) return size;
    nb::object text = PyBytes_Check(range.ptr()) ? nb::object(range.attr("decode")("latin-1")) : nb::borrow(range);
    if (!PyUnicode_Check(text.ptr())) return -1;
    std::string r = utf8(text);
    long long first = 0, last = -1;
    char dash = 0;
    int got = std::sscanf(r.c_str(), "bytes=%lld%c%lld", &first, &dash, &last);
    if (got < 2 || dash != '-' || first < 0) return -1;
    if (got == 3) return last >= first ? last - first + 1 : -1;
    return size >= 0 && size > first ? size - first : -1;
}

// The most bytes the streamed body of `request` may give in the storage
// call `in_call`: in a call of one object, its Range of the object's size
// (as HeadObject gave it, else as listed); -1 (no bound of its own) in any
// other.
long long streamed_bound(StorageCall *in_call, nb::handle request) {
    if (!in_call || !in_call->one_object) return -1;
    long long size = in_call->head_size >= 0 ? in_call->head_size : in_call->listed_size;
    nb::object range = request.attr("headers").attr("get")("Range");
    if (range.is_none() && size < 0) return -1;
    return range_length(range, size);
}

// The size a HeadObject answer gives, noted in the storage call of one
// object; an answer without one (no Content-Length) refused there, before
// the transfer reads a size it does not have.
void note_head_size(nb::handle http_response, nb::handle parsed) {
    StorageCall *in_call = storage_call;
    if (!in_call || !in_call->one_object || http_response.is_none()) return;
    nb::object status = http_response.attr("status_code");
    if (checked(PyObject_RichCompareBool(status.ptr(), nb::int_(300).ptr(), Py_GE)) == 1) return;
    nb::object size = PyDict_Check(parsed.ptr()) ? nb::borrow<nb::dict>(parsed).attr("get")("ContentLength")
                                                 : nb::object(nb::none());
    if (!PyLong_Check(size.ptr()) || PyBool_Check(size.ptr()))
        raise_obj(PyExc_ConnectionError,
                  py::fcat({nb::str(in_call->call),
                            nb::str(": the endpoint answered HeadObject without the object's size (no "
                                    "Content-Length); nothing was transferred")}));
    long long n = PyLong_AsLongLong(size.ptr());
    if (n == -1 && PyErr_Occurred()) discard_exception();
    in_call->head_size = n >= 0 ? n : -1;
}

// The certificates the client trusts, as the client itself settled them
// when it was made (its endpoint's HTTP client keeps the outcome: the
// `verify` it was given, else the configuration's ca_bundle, from
// AWS_CA_BUNDLE or the shared configuration file, else REQUESTS_CA_BUNDLE,
// else True), True made the client's own default bundle: read once, so its
// pool trusts what the client's own HTTP client would, and nothing of the
// environment is read again per request. A client that keeps no such
// setting is refused rather than guessed at.
nb::object storage_trust(nb::handle client) {
    static Lazy cert_path("botocore.httpsession", "get_cert_path");
    nb::object session = attr_or_nothing(client, "_endpoint");
    if (session.is_valid()) session = attr_or_nothing(session, "http_session");
    nb::object verify = session.is_valid() ? attr_or_nothing(session, "_verify") : nb::object();
    if (!verify.is_valid())
        raise_obj(PyExc_TypeError,
                  nb::str("The object storage client keeps no certificate setting the package's gateway can read "
                          "(its endpoint's HTTP client has no _verify); nothing was sent."));
    if (verify.is(Py_True)) return cert_path(verify);
    return verify;
}

// A setting of the client's configuration that its requests through the
// gateway would not carry, refused by name before anything is sent:
// client_cert (a certificate the client shows the endpoint) and
// proxies_config (the proxy's own certificates, its forwarding of HTTPS).
void refuse_uncarried_settings(nb::handle config) {
    for (const char *name : {"client_cert", "proxies_config"}) {
        nb::object value = attr_or_nothing(config, name);
        if (!value.is_valid() || !py::truthy(value)) continue;
        raise_obj(PyExc_ValueError,
                  py::fcat({nb::str("The object storage client's configuration sets "), nb::str(name),
                            nb::str(", which its requests through the package's gateway do not carry; make the "
                                    "client without it. Nothing was sent.")}));
    }
}

// The proxy the client itself would use for `url`: its configured one for
// the URL's scheme, else the environment's (HTTP_PROXY, HTTPS_PROXY, unless
// NO_PROXY names the host), never ALL_PROXY, which the storage client does
// not read ("all" given as None). The environment's proxies are read from
// the gateway's kept reading, so a request without one reads nothing more.
nb::dict storage_proxies(nb::handle config, nb::handle url) {
    static Lazy bypass("requests.utils", "should_bypass_proxies");
    nb::dict proxies;
    proxies["all"] = nb::none();
    nb::object configured = config.attr("proxies");
    if (!configured.is_none())
        for (const char *scheme : {"http", "https"}) {
            nb::object given = configured.attr("get")(scheme);
            if (!given.is_none()) proxies[scheme] = given;
        }
    if (!PyUnicode_Check(url.ptr())) return proxies;
    nb::object scheme = url.attr("partition")("://")[0].attr("lower")();
    if (proxies.contains(scheme)) return proxies;
    nb::dict environment = nb::borrow<nb::dict>(environment_proxies());
    if (!environment.contains(scheme)) return proxies;
    if (!py::truthy(bypass(url, nb::arg("no_proxy") = nb::none()))) proxies[scheme] = environment[scheme];
    return proxies;
}

// The attribute a client sending through the gateway keeps: (its pool, the
// certificates it trusts).
constexpr const char *GATEWAY_MARK = "_kvr_storage_gateway";

// The socket options of the client's own HTTP client (TCP_NODELAY, and
// SO_KEEPALIVE when its configuration or profile asks for tcp_keepalive),
// else worked out from its configuration as the client works them out.
nb::object storage_socket_options(nb::handle client, nb::handle config) {
    nb::object own = attr_or_nothing(client, "_endpoint");
    if (own.is_valid()) own = attr_or_nothing(own, "http_session");
    if (own.is_valid()) own = attr_or_nothing(own, "_socket_options");
    if (own.is_valid() && PyList_Check(own.ptr())) return new_list(own);
    nb::object socket = import("socket");
    nb::list options;
    options.append(nb::make_tuple(socket.attr("IPPROTO_TCP"), socket.attr("TCP_NODELAY"), 1));
    nb::object keepalive = attr_or_nothing(config, "tcp_keepalive");
    if (keepalive.is_valid() && py::truthy(keepalive))
        options.append(nb::make_tuple(socket.attr("SOL_SOCKET"), socket.attr("SO_KEEPALIVE"), 1));
    return options;
}

// The client's pool: the gateway's kept connections, at most the client's
// max_pool_connections to a host, each socket given the client's socket
// options. It keeps no cookie and reads nothing of the environment: each
// request is given its proxy and certificate bundle.
Py_ssize_t storage_pool_size(nb::handle config) {
    nb::object most = attr_or_nothing(config, "max_pool_connections");
    Py_ssize_t size = most.is_valid() && PyLong_Check(most.ptr()) && !PyBool_Check(most.ptr())
                          ? nb::cast<Py_ssize_t>(most) : 0;
    return size > 0 ? size : 0;
}

}  // namespace

nb::object send_storage_request(nb::handle config, nb::handle verify, nb::handle pool, nb::handle request) {
    static Lazy aws_response("botocore.awsrequest", "AWSResponse");
    nb::object url = request.attr("url");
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
    nb::object body = request.attr("body");
    // A body sent in chunks (with a trailer of its checksum) as an iterator
    // of its pieces, so the HTTP client sends it chunked and never measures it.
    if (chunked && !body.is_none() && PyObject_HasAttrString(body.ptr(), "read"))
        body = take(PyCallIter_New(import_attr("functools", "partial")(body.attr("read"), 64 * 1024).ptr(),
                                   nb::bytes("", 0).ptr()));
    nb::dict proxies = storage_proxies(config, url);
    nb::object timeout = nb::make_tuple(config.attr("connect_timeout"), config.attr("read_timeout"));

    StorageCall *in_call = storage_call;
    bool streamed = py::truthy(request.attr("stream_output"));
    auto kept = std::make_shared<StreamedBody>();
    kept->call = in_call ? in_call->call : "The object storage request";
    kept->whole = in_call != nullptr;
    ReplyCall c{kept->call.c_str()};
    c.streamed = streamed;
    kept->deadline = in_call ? in_call->deadline : std::make_shared<CallDeadline>(timeout);
    // A bundle named that is not there: the client's own error of it (its
    // HTTP client fails so as it connects), not the pool's OSError, which
    // the client would neither retry nor name as it names its own.
    if (PyUnicode_Check(verify.ptr()) && PyUnicode_Check(url.ptr()) &&
        py::starts_with(nb::object(url.attr("lower")()), "https:") && !py::truthy(import_attr("os.path", "exists")(verify))) {
        nb::dict kwargs;
        kwargs["endpoint_url"] = url;
        kwargs["error"] = nb::borrow(PyExc_FileNotFoundError)(ENOENT, std::strerror(ENOENT));
        nb::object error = take(PyObject_Call(import_attr("botocore.exceptions", "SSLError").ptr(),
                                              nb::tuple().ptr(), kwargs.ptr()));
        raise_obj(nb::handle((PyObject *)Py_TYPE(error.ptr())), error);
    }
    SentReply reply;
    try {
        reply = bounded_send(c, *kept->deadline, pool, request.attr("method"), url, headers, body, proxies,
                             verify, timeout, chunked);
    } catch (nb::python_error &e) {
        // The call's time up stays the gateway's time-out; the failure of
        // one wait or one connection becomes the client's own error of
        // it, which the client retries as it retries its own.
        if (kept->deadline->expired()) throw;
        nb::object error = client_error_of(e, url, proxies);
        if (error.is_none()) throw;
        raise_obj(nb::handle((PyObject *)Py_TYPE(error.ptr())), error);
    }
    if (!reply.body.is_none()) {
        nb::object response = aws_response(url, reply.raw.attr("status"), reply.raw.attr("headers"), reply.raw);
        // The body the gateway read, kept as the response keeps a body it
        // read itself (its raw stream is at its end).
        response.attr("_content") = reply.body;
        return response;
    }
    kept->response = reply.raw;
    kept->raw = reply.raw;
    kept->most = streamed_bound(in_call, request);
    return aws_response(url, reply.raw.attr("status"), reply.raw.attr("headers"), streamed_body_stream(kept));
}

void raise_wait_timeout(nb::python_error &e, const char *call) {
    static Lazy read_timeout("botocore.exceptions", "ReadTimeoutError");
    static Lazy connect_timeout("botocore.exceptions", "ConnectTimeoutError");
    if (!e.matches(read_timeout.get()) && !e.matches(connect_timeout.get())) return;
    raise_from(e, import_attr("requests.exceptions", "ReadTimeout"),
               py::fcat({nb::str(call), nb::str(" timed out: "), py::to_str(e.value())}));
}

void register_storage_handlers(nb::handle client, nb::handle verify, nb::handle pool) {
    nb::object events = client.attr("meta").attr("events");
    nb::object config = client.attr("meta").attr("config");
    nb::object keep_verify = nb::borrow(verify), keep_pool = nb::borrow(pool);
    nb::object send = function("send_through_gateway", "(request, **kwargs)",
                               [config, keep_verify, keep_pool](nb::handle request, nb::handle) {
                                   return send_storage_request(config, keep_verify, keep_pool, request);
                               });
    nb::object head = function("note_object_size", "(http_response=None, parsed=None, **kwargs)",
                               [](nb::handle http_response, nb::handle parsed, nb::handle) {
                                   note_head_size(http_response, parsed);
                               });
    const std::pair<const char *, nb::object> handlers[] = {
        {"before-send.s3", send}, {"after-call.s3.HeadObject", head}};
    const char *ids[] = {"kvr.send_through_gateway", "kvr.note_object_size"};
    for (int i = 0; i < 2; ++i)
        events.attr("register")(handlers[i].first, handlers[i].second, nb::arg("unique_id") = ids[i]);
    client.attr(GATEWAY_MARK) = nb::make_tuple(pool, verify);
}

}  // namespace detail

nb::object storage_through_gateway(nb::handle client) {
    nb::object config = client.attr("meta").attr("config");
    detail::refuse_uncarried_settings(config);
    nb::object keep_verify = detail::storage_trust(client);
    // The client's pool: at most its max_pool_connections to a host, each
    // socket given the client's socket options.
    Py_ssize_t size = detail::storage_pool_size(config);
    nb::object options = detail::storage_socket_options(client, config);
    detail::register_storage_handlers(client, keep_verify, gateway_pool(size, options));
    // The pool closed with the client: by its close(), or when both are let
    // go (the close kept on the client refers to it weakly, so the client
    // holds no cycle through it).
    nb::object own_close = attr_or_nothing(nb::handle((PyObject *)Py_TYPE(client.ptr())), "close");
    nb::object client_ref = import_attr("weakref", "ref")(client);
    client.attr("close") = function("close", "()", [own_close, client_ref]() {
        nb::object c = client_ref();
        if (c.is_none()) return;
        nb::object mark = attr_or_nothing(c, detail::GATEWAY_MARK);
        if (mark.is_valid() && PyTuple_Check(mark.ptr()) && PyTuple_GET_SIZE(mark.ptr()) > 0)
            call_quietly(nb::handle(PyTuple_GET_ITEM(mark.ptr(), 0)), "close");
        if (own_close.is_valid()) own_close(c);
    });
    return nb::borrow(client);
}

nb::object own_storage_client(nb::handle client, const char *what, const char *how) {
    nb::object mark = attr_or_nothing(client, detail::GATEWAY_MARK);
    bool ours = mark.is_valid() && PyTuple_CheckExact(mark.ptr()) && PyTuple_GET_SIZE(mark.ptr()) == 2 &&
                py::is_instance(nb::object(mark[0]), import_attr("requests.adapters", "HTTPAdapter"));
    if (!ours)
        raise_obj(PyExc_TypeError,
                  py::fcat({nb::str(what),
                            nb::str(" does not send through the package's gateway (its time limits and reply "
                                    "bounds); make it with "),
                            nb::str(how), nb::str("; nothing was transferred.")}));
    return nb::borrow(client);
}

}  // namespace kvr
