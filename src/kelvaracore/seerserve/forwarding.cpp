// Forwarding prediction requests to the inference server of this process:
// the upstream path taken from the model's public route, and `serve`, which
// posts the payload to the server and gives back its JSON reply.
//
// The forwarded request only ever reaches the loopback server: the scheme,
// host and port of its URL come from the base URL alone and the upstream
// path is only ever the path (with "/" in front, each of its segments
// percent-encoded on its own, only the "/" between them kept), so no route
// ("…/v3@other.host/x", "…/v31/x") can move it to another host or port;
// and no proxy of the environment is used. The caller's Authorization
// header goes nowhere else and into no log line.
//
// `serve` is a coroutine function (a one-line shim); the request itself runs
// in an awaitable of our own (`_UpstreamCall`) that drives the HTTP client's
// coroutines step by step as the awaiting coroutine is driven: post the
// request, then close the client whatever the post gave, then finish.
#include "common.hpp"

#include <kvr/addresses.hpp>
#include <kvr/replies.hpp>

namespace seerserve {

namespace {

constexpr const char *NOT_REACHED = "Error communicating with upstream inference service vLLM";
constexpr const char *FORWARD_CALL = "The forwarded inference request";

// -- the upstream path --------------------------------------------------------------

nb::object rest_after(nb::handle text, nb::handle prefix) { return kvr::slice(text, length(prefix), PY_SSIZE_T_MAX); }

}  // namespace

nb::object extract_upstream_path(nb::handle, nb::handle http_request, nb::handle model_meta, nb::dict) {
    nb::object path = http_request.attr("url").attr("path");
    nb::object prefix = model_meta[nb::str("model_prefix")];
    nb::object name = model_meta[nb::str("model_name")];
    nb::object version = model_meta.attr("get")("model_version");
    nb::object base = fcat({nb::str("/"), prefix, nb::str("/"), name});
    if (truthy(version) && !eq(version, nb::str("?"))) {
        nb::object versioned = fcat({base, nb::str("/v"), version});
        if (kvr::starts_with(path, versioned)) return rest_after(path, versioned);
    }
    for (const char *stage : {"prod", "production", "staging", "latest"}) {
        nb::object staged = fcat({base, nb::str("/"), nb::str(stage)});
        if (kvr::starts_with(path, add(staged, nb::str("/")))) return rest_after(path, staged);
    }
    if (kvr::starts_with(path, add(base, nb::str("/")))) return rest_after(path, base);
    return path;
}

namespace {

// -- the forwarded request --------------------------------------------------------------

// The upstream URL: scheme and authority of the base URL, the upstream path as
// its path only, each segment percent-quoted (the server decodes them again).
nb::object upstream_url(nb::handle base_url, nb::handle upstream_path) {
    nb::object parts = kvr::g(KVR_S("urlsplit"))(base_url);
    nb::object path = to_str(upstream_path);
    if (!kvr::starts_with(path, nb::str("/"))) path = add(nb::str("/"), path);
    nb::list segments;
    for (nb::handle segment : path.attr("split")("/")) segments.append(kvr::url_quote(segment));
    nb::object quoted = nb::str("/").attr("join")(segments);
    return fcat({parts.attr("scheme"), nb::str("://"), parts.attr("netloc"), quoted});
}

// ConnectionError NOT_REACHED caused by the request error `failure`, logged
// with the failure's traceback.
[[noreturn]] void raise_not_reached(nb::handle cls, nb::handle failure) {
    kvr::try_except(
        nb::handle(PyExc_BaseException), [&]() { kvr::raise_obj(failure.type(), failure); },
        [&](nb::python_error &e) {
            log(cls, "error", nb::str(NOT_REACHED), true);
            kvr::raise_from(e, PyExc_ConnectionError, NOT_REACHED);
        });
    throw std::logic_error("unreachable");
}

bool is_request_error(nb::handle failure) {
    nb::object httpx = kvr::g(KVR_S("httpx"));
    return is_instance(failure, nb::make_tuple(httpx.attr("RequestError"), httpx.attr("InvalidURL")));
}

// The phases of an `_UpstreamCall`.
enum Phase : long { NEW = 0, POSTING = 1, CLOSING = 2, DONE = 3 };

// What one step of an inner awaitable gave: a value it yields to the event
// loop, its result, or the exception it raised (any kind, cancellation too).
struct Step {
    enum Kind { YIELD, RETURN, RAISE } kind;
    nb::object value;
};

template <typename F> Step step(F &&call) {
    return kvr::try_except(
        nb::handle(PyExc_BaseException), [&]() { return Step{Step::YIELD, call()}; },
        [&](nb::python_error &e) {
            if (e.matches(PyExc_StopIteration)) return Step{Step::RETURN, e.value().attr("value")};
            return Step{Step::RAISE, nb::borrow(e.value())};
        });
}

Step send_into(nb::handle inner, nb::handle value) {
    return step([&]() { return inner.attr("send")(value); });
}

long phase_of(nb::handle self) { return nb::cast<long>(self.attr(KVR_S("_phase"))); }
void set_phase(nb::handle self, long phase) { self.attr(KVR_S("_phase")) = phase; }

// Begin: a client for this call alone, and the post under way.
Step begin(nb::handle self) {
    nb::object client = self.attr("_new_client")(nb::arg("trust_env") = false);
    self.attr(KVR_S("_client")) = client;
    // The post and its reply's body within the time-out as a whole, the
    // body decoded and counted as it arrives (`_post`, made by
    // forward_post_shims). Redirects are followed by the gateway (`_send`),
    // not by the client: the caller's Authorization goes to no other origin.
    nb::object post = self.attr("_post")(client, self.attr("_url"), self.attr("_payload"), self.attr("_headers"),
                                         self.attr("_timeout"));
    nb::object inner = post.attr("__await__")();
    self.attr(KVR_S("_inner")) = inner;
    set_phase(self, POSTING);
    return send_into(inner, nb::none());
}

// The end of the call once the client is closed: the request error turned
// into ConnectionError, another failure raised as it is, a reply outside
// 2xx turned into ConnectionError, else StopIteration with the reply's JSON.
[[noreturn]] void finish(nb::handle self) {
    nb::object cls = self.attr("_cls");
    nb::object failure = self.attr("_failure");
    if (!failure.is_none()) {
        if (is_request_error(failure)) raise_not_reached(cls, failure);
        kvr::raise_obj(failure.type(), failure);
    }
    nb::object done = self.attr("_reply");
    nb::object reply = done[0], body = done[1];
    kvr::try_except(
        kvr::g(KVR_S("httpx")).attr("HTTPStatusError"), [&]() { reply.attr("raise_for_status")(); },
        [&](nb::python_error &) {
            nb::object msg = add(nb::str("Upstream inference service vLLM returned error: "),
                                 to_str(reply.attr("status_code")));
            kvr::try_except([&]() { msg = fcat({msg, nb::str(" - "), kvr::async_failed_text(reply, body)}); },
                            [&](nb::python_error &) {});
            log(cls, "error", msg, true);
            kvr::raise_obj(PyExc_ConnectionError, msg);  // while the status error is handled
        });
    // A body past its limit is a reply not obtained: the request error
    // naming the limit becomes the ConnectionError of every such failure.
    nb::object bytes = kvr::try_except(
        kvr::g(KVR_S("httpx")).attr("RemoteProtocolError"),
        [&]() { return kvr::async_body_bytes(body, kvr::g(KVR_S("httpx")).attr("RemoteProtocolError"), FORWARD_CALL); },
        [&](nb::python_error &e) -> nb::object { raise_not_reached(cls, e.value()); });
    nb::object result = kvr::json_loads(kvr::reply_body_text(reply, bytes));
    kvr::raise_obj(PyExc_StopIteration, nb::handle(PyExc_StopIteration)(result));
}

// Moves through the phases until an inner awaitable yields (that value is
// yielded on) or the call ends (finish raises).
nb::object advance(nb::handle self, Step s) {
    while (s.kind != Step::YIELD) {
        if (phase_of(self) == POSTING) {
            self.attr(s.kind == Step::RETURN ? "_reply" : "_failure") = s.value;
            nb::object inner = self.attr("_client").attr("aclose")().attr("__await__")();
            self.attr(KVR_S("_inner")) = inner;
            set_phase(self, CLOSING);
            s = send_into(inner, nb::none());
            continue;
        }
        set_phase(self, DONE);
        self.attr(KVR_S("_inner")) = nb::none();
        self.attr(KVR_S("_client")) = nb::none();
        if (s.kind == Step::RAISE && self.attr("_failure").is_none()) self.attr("_failure") = s.value;
        finish(self);
    }
    return s.value;
}

[[noreturn]] void raise_thrown(nb::handle args) {
    nb::object exc = args[0];
    if (is_instance(exc, nb::handle(PyExc_BaseException))) kvr::raise_obj(exc.type(), exc);
    kvr::raise_obj(exc, length(args) > 1 ? nb::object(args[1]) : nb::none());
}

// -- _UpstreamCall: the generator protocol --------------------------------------------

void call_init(nb::handle self, nb::handle cls, nb::handle url, nb::handle payload, nb::handle headers,
               nb::handle timeout) {
    self.attr("_cls") = cls;
    self.attr("_url") = url;
    self.attr("_payload") = payload;
    self.attr("_headers") = headers;
    self.attr("_timeout") = timeout;
    self.attr("_phase") = (long)NEW;
    self.attr("_client") = nb::none();
    self.attr("_inner") = nb::none();
    self.attr("_reply") = nb::none();
    self.attr("_failure") = nb::none();
}

nb::object call_self(nb::handle self) { return nb::borrow(self); }

nb::object call_send(nb::handle self, nb::handle value) {
    long phase = phase_of(self);
    if (phase == DONE) kvr::raise(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
    if (phase == NEW) return advance(self, begin(self));
    return advance(self, send_into(self.attr("_inner"), value));
}

nb::object call_next(nb::handle self) { return call_send(self, nb::none()); }

nb::object call_throw(nb::handle self, nb::tuple args) {
    if (length(args) == 0) kvr::raise(PyExc_TypeError, "throw expected at least 1 argument, got 0");
    long phase = phase_of(self);
    if (phase == NEW || phase == DONE) {
        set_phase(self, DONE);
        raise_thrown(args);
    }
    nb::object inner = self.attr("_inner");
    return advance(self, step([&]() { return inner.attr("throw")(*args); }));
}

// Closed before its end (the awaiting coroutine was closed): the inner
// awaitable is closed; the client cannot be awaited any more and is left to
// its own clean-up.
void call_close(nb::handle self) {
    long phase = phase_of(self);
    set_phase(self, DONE);
    if (phase == POSTING || phase == CLOSING) {
        nb::object inner = self.attr("_inner");
        self.attr("_inner") = nb::none();
        inner.attr("close")();
    }
}

// The maker of the call's client and the coroutine function of the post,
// through the gateway (kvr::add_async_reply_shims): the request, redirects
// included, and its reply's body (read to kvr::REPLY_BODY_LIMIT when the
// status is 2xx, else to kvr::ERROR_REPLY_LIMIT), all within the time-out;
// the post gives (reply, body).
std::pair<nb::object, nb::object> forward_post_shims(kvr::Module &m) {
    kvr::ShimSpace s(m);
    kvr::add_async_reply_shims(s);
    s.add("_CALL", nb::str(FORWARD_CALL));
    s.def("_forward_body", "(reply)", [](nb::handle reply) {
        return kvr::async_body(truthy(reply.attr("is_success")));
    });
    nb::object post = s.function_of("_forward_post", "_UpstreamCall._post",
                                    "async def _forward_post(client, url, payload, headers, timeout):\n"
                                    "    async def post():\n"
                                    "        reply = await _send(client, 'POST', url, _CALL, headers, payload, timeout)\n"
                                    "        try:\n"
                                    "            return reply, await _read_body(reply, _forward_body(reply), _CALL)\n"
                                    "        finally:\n"
                                    "            await reply.aclose()\n"
                                    "    return await _within(timeout, post(), _CALL)\n");
    // The client of the call: the gateway's (it follows no redirect itself).
    return {post, s.function_of("_new_client", "_UpstreamCall._new_client",
                                "def _new_client(**options):\n"
                                "    return _async_client(**options)\n")};
}

nb::object upstream_call_class(kvr::Module &m) {
    kvr::ClassBuilder c(m, "_UpstreamCall");
    auto [post, new_client] = forward_post_shims(m);
    c.attr("_post", kvr::take(PyStaticMethod_New(post.ptr())));
    c.attr("_new_client", kvr::take(PyStaticMethod_New(new_client.ptr())));
    c.doc("One forwarded request, awaited by `Seerserve.serve`.");
    c.def("__init__", "(self, cls, url, payload, headers, timeout)", call_init);
    c.def("__await__", "(self)", call_self);
    c.def("__iter__", "(self)", call_self);
    c.def("__next__", "(self)", call_next);
    c.def("send", "(self, value)", call_send, "Resume the request with `value`.");
    c.def("throw", "(self, *args)", call_throw, "Raise an exception into the request.");
    c.def("close", "(self) -> None", call_close, "Close the request before its end.");
    return c.finish(false);
}

// The synchronous part of `serve`: checks, the URL, the payload and headers;
// gives the awaitable that sends the request.
nb::object forward(nb::handle upstream_call, nb::handle cls, nb::handle http_request, nb::handle model_meta,
                   nb::handle payload_dict, nb::handle timeout) {
    kvr::g(KVR_S("httpx"));  // the HTTP client package, loaded on first use
    if (!truthy(cls.attr("initialized")))
        kvr::raise(PyExc_SystemError,
                   "Model server is not initialized. Add init code to model.py like the below:\n"
                   "async def init(**kwargs):\n"
                   "    if not kvr.models.server.initialized:\n"
                   "        kvr.models.server.start('some/model')");
    nb::object upstream_path =
        cls.attr("extract_upstream_path")(nb::arg("http_request") = http_request, nb::arg("model_meta") = model_meta);
    nb::object base = cls.attr("get_base_url")();
    if (!truthy(base)) {
        // No server runs: the request cannot be sent.
        nb::object failure = kvr::g(KVR_S("httpx")).attr("ConnectError")(
            "The inference server is not running: it has no base URL.");
        raise_not_reached(cls, failure);
    }
    nb::object url = upstream_url(base, upstream_path);
    log(cls, "debug", fcat({nb::str("Sending request to upstream service url: '"), url, nb::str("'")}));
    nb::object parameters = model_meta.attr("get")("parameters");
    if (truthy(parameters)) payload_dict.attr("update")(parameters);
    nb::dict headers;
    headers["Content-Type"] = "application/json";
    nb::object incoming = http_request.attr("headers");
    nb::str auth("authorization");
    if (contains(incoming, auth)) headers["Authorization"] = incoming[auth];
    return upstream_call(cls, url, payload_dict, headers, timeout);
}

}  // namespace

nb::object serve_member(kvr::Module &m) {
    nb::object upstream_call = upstream_call_class(m);
    kvr::FnOpts o;
    std::string module_name = m.name();
    o.module = module_name.c_str();
    o.qualname = "Seerserve._forward";
    nb::object impl = kvr::function(
        "_forward", "(cls, http_request, model_meta, payload_dict, timeout)",
        [upstream_call](nb::handle cls, nb::handle http_request, nb::handle model_meta, nb::handle payload_dict,
                        nb::handle timeout) {
            return forward(upstream_call, cls, http_request, model_meta, payload_dict, timeout);
        },
        m.globals(), o);
    nb::dict names;
    names["_forward"] = impl;
    nb::object fn = kvr::shim(
        m, "serve",
        "async def serve(cls, http_request: 'Request', model_meta: 'dict', payload_dict: 'dict', "
        "timeout: 'float' = 600.0, **kwargs):\n"
        "    return await _forward(cls, http_request, model_meta, payload_dict, timeout)\n",
        names, "Seerserve.serve");
    fn.attr("__doc__") = "Proxy the request to the inference server on the same pod and return that server's "
                         "response.";
    return kvr::take(PyClassMethod_New(fn.ptr()));
}

}  // namespace seerserve
