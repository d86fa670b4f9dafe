// ApiFuncMeta and ApiModuleHelper: the registry of app API functions.
#include "stagekit.hpp"

namespace stagekit {
namespace {

nb::object not_yet(const kvr::Call &) {
    kvr::raise(PyExc_NotImplementedError, "App API functions are not available in this build.");
    return nb::none();
}

}  // namespace

void add_api_record(kvr::Module &m) {
    kvr::ClassBuilder c(m, "ApiFuncMeta");
    c.def("__init__",
          "(self, module_path: str, api_path: str, api_function: callable, api_spec: APISpec | None = None, "
          "payload_pydantic_type: type['BaseModel'] | None = None)",
          not_yet);
    c.finish();
}

void add_api_helper(kvr::Module &m) {
    kvr::ClassBuilder c(m, "ApiModuleHelper");
    nb::dict annotations;
    annotations["registry"] = "dict[str, ApiFuncMeta]";
    c.attr("__annotations__", annotations);
    c.attr("logger", kvr::g("apps_logger"));
    c.attr("IGNORED_FOLDERS", kvr::new_list(nb::make_tuple("pages", "db")));
    c.attr("IGNORED_FILES", kvr::new_list(nb::make_tuple("Home.py")));
    c.attr("registry", nb::dict());
    c.def_static("api", "(path: str, spec: APISpec | None = None)", not_yet);
    c.def_static("has_apis", "() -> bool", not_yet);
    c.def_static("load_api_modules",
                 "(folder: str, refresh: bool = False, strict: bool = True, log_info: bool = False) "
                 "-> dict[str, ApiFuncMeta]",
                 not_yet);
    c.def_static("get_api_handler", "(path: str) -> ApiFuncMeta | None", not_yet);
    c.def_static("__populate_requestor_dict", "() -> dict", not_yet);
    c.def_static("_run_async", "(coro) -> Any", not_yet);
    c.def_static("test_api", "(path: str, payload, requestor: dict | None = None, api_folder: str | None = None) -> Any",
                 not_yet);
    c.def_static("analyze", "(app_folder: str | None = None)", not_yet);
    c.def_static("analyze_function",
                 "(path: str, func, module_path: str, globals_dict: dict, log_info: bool = False) "
                 "-> type['BaseModel'] | None",
                 not_yet);
    c.finish();
}

}  // namespace stagekit
