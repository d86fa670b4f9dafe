// What the console client and its reply converter share: the toolkit, the
// interpreter operations and the request helpers of the call frame. Module
// globals (the import table in module.cpp; requests, the console records and
// python-dateutil are bound on first use) are read with kvr::g at each call,
// so a name replaced in the module takes effect.
#pragma once
#include <kvr/kvr.hpp>
// Path segments of console addresses (kvr::path_segment) and origins.
#include <kvr/addresses.hpp>
// Replies read within a deadline and the reply limits.
#include <kvr/replies.hpp>

namespace deckcaller {

using namespace kvr::py;

// The gateway's bounds of a console call: the console's own origin only
// (kvr::Redirects::SameOrigin), every body within the call's time-out and the
// reply limits.
extern const kvr::ReplyCall CONSOLE_CALL;

// One request of the call frame: the proxies and certificate check of the
// user configuration (read now), then the bearer header (fetched now), then
// requests.<method>(url, **kwargs, headers=..., proxies=..., verify=...,
// timeout=...) through the gateway (CONSOLE_CALL). `extra_headers` are added to the bearer
// header.
nb::object send(nb::handle client, const char *method, nb::handle url, nb::handle timeout,
                nb::dict kwargs = nb::dict(), nb::dict extra_headers = nb::dict());

// response.ok
bool ok(nb::handle response);

// An OPResult(success=True) / a guarded call's error result.
nb::object success();
nb::object guarded_error(nb::handle msg);

// The flag rule of console replies: str(value).lower() == "true".
bool flag(nb::handle value);

// The failure result of a call: the converter's error OPResult for the
// reply with the call's failure message.
nb::object failure(nb::handle client, nb::handle response, const char *msg);
nb::object failure(nb::handle client, nb::handle response, nb::handle msg);
nb::object api_url(nb::handle client, const char *path);
nb::object api_url(nb::handle client, nb::handle path);
nb::object timeout_of(nb::handle client, const char *constant);
// obj[key] with the interpreter's KeyError.
inline nb::object item(nb::handle obj, const char *key) {
    return kvr::take(PyObject_GetItem(obj.ptr(), nb::str(key).ptr()));
}

void add_converter(kvr::Module &m);
void add_client(kvr::Module &m);
// Families of console calls, added to the client class in this order.
void add_connection_calls(kvr::ClassBuilder &c);
void add_web_calls(kvr::ClassBuilder &c);
void add_model_calls(kvr::ClassBuilder &c);
void add_factory(kvr::Module &m);

}  // namespace deckcaller
