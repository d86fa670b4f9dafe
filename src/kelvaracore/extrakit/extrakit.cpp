// Extrakit: each call asks `regions` for the current region and leaves the
// work to it; nothing is kept here. `addons` holds the very two functions
// and refuses construction.
#include <kvr/kvr.hpp>

namespace extrakit {

using namespace kvr::py;

namespace {

// The four arguments are passed on by name, None included. Which of url, key and addon counts, and
// what happens when none is given, is settled by the region's own method.
nb::object get_session_token(nb::handle url, nb::handle key, nb::handle addon, nb::handle token) {
    return kvr::connected_region().attr("get_addon_session_token")(nb::arg("url") = url, nb::arg("key") = key,
                                                            nb::arg("addon") = addon, nb::arg("token") = token);
}

// Read from the region at each call, so a change of the current region shows in the next call.
nb::object get_list() { return kvr::connected_region().attr("addon_list"); }

const char *const GET_SESSION_TOKEN_DOC =
    "A session token for the API of one add-on of the current region.\n\n"
    "Parameters:\n"
    "    url: the add-on's API URL; the first part of its host name is the add-on's key.\n"
    "    key: the add-on's key, given directly.\n"
    "    addon: the add-on record (AddOn), whose key is used.\n"
    "    token: a token obtained earlier; while it is still valid it is handed back instead of a new one.\n\n"
    "Only some add-on APIs accept these tokens.\n\n"
    "Returns: the session token.\n\n"
    "Example:\n"
    "    token = kvr.addons.get_session_token(url=\"https://my-addon.addons.example.com/api/\")";

const char *const GET_LIST_DOC =
    "A read-only list of the add-ons (external services) integrated into the current region.\n\n"
    "Example:\n"
    "    for addon in region.addon_list:\n"
    "        print(addon.key, addon.name)";

const char *const ADDONS_DOC = "\n    Helper methods for Kelvara AI Add-ons.\n    ";

}  // namespace

void add_extrakit(kvr::Module &m) {
    kvr::ClassBuilder e(m, "Extrakit");
    e.attr("logger", kvr::g("get_logger")(kvr::g("Log").attr("ADDONS")));
    // The None defaults exist only in this signature text; the C++ function has none and takes all
    // four values.
    e.def_static("get_session_token",
                 "(url: str | None = None, key: str | None = None, addon: AddOn | None = None, "
                 "token: str | None = None) -> str",
                 get_session_token, GET_SESSION_TOKEN_DOC);
    e.def_static("get_list", "() -> KvrList[AddOn]", get_list, GET_LIST_DOC);
    // The class has to be finished before its functions can be read from it for the facade below.
    nb::object extrakit = e.finish();

    kvr::ClassBuilder a(m, "addons");
    a.doc(ADDONS_DOC);
    // Read from the finished class, a static method is a plain function, so both names lead to one
    // object. A plain function stored in a class would receive the instance as its first argument
    // if called through one; as construction is refused, calls go through the class and the
    // arguments stay in place.
    a.attr("get_session_token", extrakit.attr("get_session_token"));
    a.attr("get_list", extrakit.attr("get_list"));
    kvr::refuse_construction(a, kvr::FacadeWording::UseMethods).finish();
}

}  // namespace extrakit
