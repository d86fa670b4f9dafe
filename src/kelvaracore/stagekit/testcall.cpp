// Local calls of an app's API functions: the folder is loaded, the function
// of the path is called as the app host would call it, and its coroutine
// runs on an event loop of its own, on a thread of its own.
#include "apis.hpp"

namespace stagekit {

nb::object populate_requestor_dict() {
    return kvr::try_except(
        [&]() -> nb::object {
            nb::object ctx = kvr::g(KVR_S("basescene_glbl"));
            nb::dict d;
            d["username"] = ctx.attr("username");
            d["email"] = ctx.attr("user_email");
            d["user_id"] = ctx.attr("user_id");
            d["admin"] = true;
            return d;
        },
        [&](nb::python_error &) -> nb::object {
            kvr::log(kvr::logger_of(api_helper()), "warning",
                     "No requestor param was provided and could not auto-populate it either. "
                     "Will use empty dictionary.",
                     true);
            return nb::dict();
        });
}

// The coroutine runs to completion under asyncio.run on a new thread, so a
// caller that already runs an event loop can wait for it. A failure inside
// that thread is the thread's own (reported by the thread exception hook):
// the result is then None.
nb::object run_async(nb::handle coro) {
    return kvr::try_except(
        [&]() -> nb::object {
            nb::object threading = kvr::import("threading");
            nb::object asyncio = kvr::import("asyncio");
            nb::list slot;
            slot.append(nb::none());
            nb::object work = nb::borrow(coro);
            nb::object runner = kvr::function("runner", "()", [slot, asyncio, work]() {
                slot[0] = asyncio.attr("run")(work);
            });
            nb::object thread = threading.attr("Thread")(nb::arg("target") = runner);
            thread.attr("start")();
            thread.attr("join")();
            return slot[0];
        },
        [&](nb::python_error &) -> nb::object {
            kvr::log(kvr::logger_of(api_helper()), "error", "Could not run async method.", true);
            return nb::none();
        });
}

nb::object test_api(nb::handle path, nb::handle payload, nb::handle requestor, nb::handle api_folder) {
    nb::object helper = api_helper();
    nb::object folder = truthy(api_folder) ? nb::borrow(api_folder) : kvr::g(KVR_S("os")).attr("getcwd")();
    helper.attr("load_api_modules")(folder, nb::arg("refresh") = true, nb::arg("strict") = true);
    nb::object api_path = nb::borrow(path);
    if (truthy(api_path.attr("endswith")("/"))) {
        kvr::log(helper.attr("logger"), "debug",
                 fcat({S("Test API path "), api_path,
                       S(" ends with /, removing. Note: trailing / is preferred in actual requests.")}));
        api_path = slice(api_path, 0, -1);
    }
    nb::object handler = helper.attr("get_api_handler")(api_path);
    if (handler.is_none())
        kvr::raise_obj(PyExc_ValueError, add(S("No API handler found for path: "), api_path));
    nb::object who = requestor.is_none() ? helper.attr("_ApiModuleHelper__populate_requestor_dict")()
                                         : nb::borrow(requestor);
    nb::object coro = handler.attr("api_function")(nb::arg("request") = nb::none(), nb::arg("payload") = payload,
                                                   nb::arg("requestor") = who);
    return helper.attr("_run_async")(coro);
}

}  // namespace stagekit
