// ApiFuncMeta and ApiModuleHelper: the `api` decorator that marks an app's
// API functions with their path, the process-wide registry of those
// functions, and the table that binds the helper's members.
#include "apis.hpp"

namespace stagekit {
namespace {

// Stores the values without checking them; the rules for the path's form are enforced by api().
void meta_init(nb::handle self, nb::handle module_path, nb::handle api_path, nb::handle api_function,
               nb::handle api_spec, nb::handle payload_pydantic_type) {
    self.attr("module_path") = module_path;
    self.attr("api_path") = api_path;
    self.attr("api_function") = api_function;
    self.attr("api_spec") = api_spec;
    self.attr("payload_pydantic_type") = payload_pydantic_type;
}

// Gives, for example, "create_order() for API path /orders/create".
nb::object meta_str(nb::handle self) {
    return fcat({self.attr("api_function").attr("__name__"), S("() for API path "), self.attr("api_path")});
}

// The path is checked when the decorator line runs, before any function is
// seen; the decorator only marks the function and hands it back.
nb::object api(nb::handle path, nb::handle spec) {
    // An empty path fails here, because it does not start with a slash either.
    if (!truthy(path.attr("startswith")("/")))
        kvr::raise_obj(PyExc_ValueError, fcat({S("API path '"), path, S("' must start with forward slash (/) E.g. '/"),
                                               path, S("'")}));
    // The single path "/" passes the first test and is refused by this one, so an accepted path
    // has at least one character after its leading slash.
    if (truthy(path.attr("endswith")("/")))
        kvr::raise_obj(PyExc_ValueError,
                       fcat({S("API path '"), path,
                             S("' definition cannot end with forward slash. Please note that this rule is only "
                               "for defining the path. While calling the API, we strongly suggest adding a "
                               "trailing / at the end of the path.")}));
    // Makes the function report the names a decorator nested in a Python method would have.
    kvr::FnOpts o;
    o.qualname = "ApiModuleHelper.api.<locals>.decorator";
    o.module = "kelvaracore.stagekit";
    // The decorator is called after api() has returned, and a handle does not own its object.
    // These owned references, copied into the lambda, keep path and spec alive until then.
    nb::object kept_path = nb::borrow(path), kept_spec = nb::borrow(spec);
    return kvr::function("decorator", "(func: callable) -> callable",
                         [kept_path, kept_spec](nb::handle func) {
                             // Registration does not happen here: the mark is only an attribute on
                             // the function, and the registry is filled when the app's modules are
                             // loaded. Decorating the same function again replaces the path.
                             func.attr("__kvr_api_path__") = kept_path;
                             // The attribute is not set for a missing spec, so code that reads it
                             // must allow for its absence.
                             if (truthy(kept_spec)) func.attr("__kvr_api_spec__") = kept_spec;
                             return nb::borrow(func);
                         },
                         nb::handle(), o);
}

// Looks only at the current registry and loads nothing, so it is false until load_api_modules has
// registered a function.
bool has_apis() { return length(api_helper().attr("registry")) > 0; }

// The lookup is an exact match on the dict key: with "/orders/create" registered,
// "/orders/create/" gives None. Callers remove a trailing slash first.
nb::object get_api_handler(nb::handle path) {
    nb::object found = api_helper().attr("registry").attr("get")(path);
    return truthy(found) ? found : nb::none();
}

// These texts are bound as the Python help of the methods below; the path rules stated here must
// stay in step with the checks in api().
const char *const API_DOC =
    "Marks an async function of an app module as an API endpoint under `path`.\n\n"
    "Parameters:\n"
    "    path: the API path; it starts with '/' and does not end with '/', e.g. '/orders/create'.\n"
    "    spec: optional APISpec describing the endpoint.\n\n"
    "Raises ValueError for a path that does not start with '/' or that ends with '/'.\n\n"
    "Example:\n"
    "    @kvr.apps.api(\"/orders/create\")\n"
    "    async def create_order(payload: Order, requestor: dict, **kwargs):\n"
    "        ...";
const char *const LOAD_DOC =
    "Executes the API modules of an app folder and registers their marked async functions by path.\n\n"
    "Folders 'pages' and 'db' and the file 'Home.py' are skipped. The registry is emptied first.\n"
    "strict: a duplicate path or a marked function that is not async raises SystemError (else it is logged).\n"
    "log_info: progress messages at info level instead of debug.\n"
    "Returns the registry: API path -> ApiFuncMeta.";
const char *const HANDLER_DOC = "The registered ApiFuncMeta of exactly this API path, or None.";
const char *const TEST_API_DOC =
    "Calls the app API function registered under `path` in this process, as the app host would.\n\n"
    "Loads the API modules of `api_folder` (default: the current working directory) first.\n"
    "A trailing '/' of the path is removed. `requestor` defaults to the current user, as an admin.\n"
    "Returns the function's result (None when the function failed; its traceback goes to stderr).\n"
    "Raises ValueError when no function is registered under the path, and the loading errors of strict mode.";
const char *const ANALYZE_DOC =
    "Analyses an app folder and logs the APIs, message-queue consumers and UI pages it holds, with a summary.\n\n"
    "app_folder: where the app's files are; empty means the current working directory.\n"
    "Raises FileNotFoundError when the folder holds none of them.";

}  // namespace

// The last two parameters are optional: a function may have neither a spec nor a pydantic payload
// type.
void add_api_record(kvr::Module &m) {
    kvr::ClassBuilder c(m, "ApiFuncMeta");
    c.def("__init__",
          "(self, module_path: str, api_path: str, api_function: callable, api_spec: APISpec | None = None, "
          "payload_pydantic_type: type['BaseModel'] | None = None)",
          meta_init);
    c.def("__str__", "(self) -> str", meta_str);
    c.finish();
}

// The methods are bound as static and the state sits in class attributes, so no instance is
// needed. The C++ functions reach that state through api_helper(), which looks the class up by
// name at call time.
void add_api_helper(kvr::Module &m) {
    kvr::ClassBuilder c(m, "ApiModuleHelper");
    // Gives the class the annotation that `registry: dict[str, ApiFuncMeta]` would create in a
    // Python class body.
    nb::dict annotations;
    annotations["registry"] = "dict[str, ApiFuncMeta]";
    c.attr("__annotations__", annotations);
    c.attr("logger", kvr::g("apps_logger"));
    // Built as lists, not tuples, so Python code can change them in place.
    c.attr("IGNORED_FOLDERS", kvr::new_list(nb::make_tuple("pages", "db")));
    c.attr("IGNORED_FILES", kvr::new_list(nb::make_tuple("Home.py")));
    // One dict for the whole process, created empty. has_apis and get_api_handler read it from the
    // class on each call, so they also see a dict assigned in its place.
    c.attr("registry", nb::dict());
    c.def_static("api", "(path: str, spec: APISpec | None = None)", api, API_DOC);
    c.def_static("has_apis", "() -> bool", has_apis);
    c.def_static("load_api_modules",
                 "(folder: str, refresh: bool = False, strict: bool = True, log_info: bool = False) "
                 "-> dict[str, ApiFuncMeta]",
                 load_api_modules, LOAD_DOC);
    c.def_static("get_api_handler", "(path: str) -> ApiFuncMeta | None", get_api_handler, HANDLER_DOC);
    c.def_static("__populate_requestor_dict", "() -> dict", populate_requestor_dict);
    c.def_static("_run_async", "(coro) -> Any", run_async);
    c.def_static("test_api", "(path: str, payload, requestor: dict | None = None, api_folder: str | None = None) -> Any",
                 test_api, TEST_API_DOC);
    // The None default reaches analyze() as a false value, which selects the current working
    // directory.
    c.def_static("analyze", "(app_folder: str | None = None)", analyze, ANALYZE_DOC);
    // The caller passes the globals of the module that defines `func`, since the annotation's
    // names are evaluated there. With log_info left false, progress goes to the debug level.
    c.def_static("analyze_function",
                 "(path: str, func, module_path: str, globals_dict: dict, log_info: bool = False) "
                 "-> type['BaseModel'] | None",
                 analyze_function);
    c.finish();
}

}  // namespace stagekit
