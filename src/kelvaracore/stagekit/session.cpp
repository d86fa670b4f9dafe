// Placeholder for the session record and the secured page helpers: the
// classes exist with their members' parameter lists so the module and its
// facade load; every member reports that it is not available yet.
#include "stagekit.hpp"

namespace stagekit {
namespace {

nb::object not_yet(const kvr::Call &) {
    kvr::raise(PyExc_NotImplementedError, "Secured app pages are not available in this build.");
    return nb::none();
}

struct Member { const char *name, *params; };

const Member PAGE_MEMBERS[] = {
    {"secure_page",
     "(page_title: str | None = None, layout: 'Layout' = 'centered', "
     "initial_sidebar_state: 'InitialSideBarState' = 'auto', menu_items: Optional['MenuItems'] = None, "
     "disable_authentication: bool = False, must_be_admin: bool = False)"},
    {"get_user_id", "() -> int | None"},
    {"get_username", "() -> str"},
    {"get_user_email", "() -> str"},
    {"get_access_token", "() -> str"},
    {"get_user_groups", "(reload: bool = False) -> list[str]"},
    {"get_app_id", "() -> int | None"},
    {"get_app_prefix", "() -> str"},
    {"get_app_name", "() -> str"},
    {"get_app_version", "() -> str"},
    {"development_mode", "() -> bool"},
    {"user_is_admin", "() -> bool"},
    {"_instant_navigate_to", "(url: str)"},
    {"_get_app_path", "(headers: 'StreamlitHeaders') -> str"},
    {"error_and_stop", "(error: str, error_details: str | None = None)"},
    {"_authenticate", "(must_be_admin: bool = False)"},
    {"_validate_access_token",
     "(token: str) -> tuple[int | None, str | None, str | None, datetime | None, str | None, bool]"},
    {"_get_cookie_session_obj_name", "(name: str) -> str"},
    {"set_cookie", "(name: str, value: str, max_age: int | None = 2592000, path: str | None = '/')"},
    {"get_cookie", "(name: str) -> str | None"},
    {"delete_cookie", "(name: str)"},
};

}  // namespace

void add_pages(kvr::Module &m) {
    kvr::ClassBuilder s(m, "KvrStSession");
    s.def("__init__",
          "(self, user_id: int | None, username: str | None, email: str | None, access_token: str, "
          "expiry_date: datetime, is_admin: bool = False)",
          not_yet);
    s.finish();

    kvr::ClassBuilder h(m, "StHelper");
    h.attr("logger", kvr::g("get_logger")(kvr::g("Log").attr("APPS")));
    for (const Member &member : PAGE_MEMBERS) h.def_static(member.name, member.params, not_yet);
    h.finish();
}

}  // namespace stagekit
