// The facades: `regions` (login, logout, the region list, the default and
// current region, tokens of the default region) and `auth`, which holds the
// very functions of `regions` for its nine authentication members. Neither
// can be constructed.
#include "common.hpp"

namespace zonewarden {

namespace {

// Reads the flag from the module global at each call instead of keeping a copy, so a replaced
// `basescene_glbl` is seen at once. The value of `is_worker` is handed back as it is, with no
// conversion to bool here.
nb::object running_on_a_worker() { return kvr::g("basescene_glbl").attr("is_worker"); }

// Hands the change to the default region, looked up anew for this call. Both passwords go by
// keyword, so they cannot be swapped if the order of the Region method's parameters changes. That
// method's return value is dropped; an exception it raises passes through to the caller.
void regions_change_password(nb::handle old_password, nb::handle new_password) {
    kvr::default_region().attr("change_password")(nb::arg("old_password") = old_password,
                                             nb::arg("new_password") = new_password);
}

// A token left out arrives as None and is still passed on, so the choice between reusing a given
// token and getting a new one lies wholly with the Region method.
nb::object regions_get_access_token(nb::handle token) {
    return kvr::default_region().attr("get_access_token")(nb::arg("token") = token);
}

nb::object regions_get_refresh_token() { return kvr::default_region().attr("get_refresh_token")(); }

// The pair comes back exactly as the Region method built it. Callers unpack it by position,
// refresh token first, so that order is part of the contract.
nb::object regions_get_refresh_and_access_token() { return kvr::default_region().attr("get_refresh_and_access_token")(); }

// Here the argument goes by position, so the Region method must keep the instance id as its first
// parameter after self.
nb::object regions_get_workspace_credentials(nb::handle instance_id) {
    return kvr::default_region().attr("get_workspace_credentials")(instance_id);
}

// Adjacent literals are joined with nothing between them, so each line carries its own newline;
// dropping one would run two lines of the help text together.
const char *const REGIONS_DOC =
    "Kelvara AI regions: log in and out, list the saved regions, choose the default and current region, and\n"
    "get tokens of the default region. Call its methods directly, e.g. kvr.regions.login(...).\n"
    "\n"
    "Example:\n"
    "\n"
    "    region = kvr.regions.login(url=\"https://kelvara.example.com\", email=\"ada@example.com\",\n"
    "                               password=getpass.getpass())\n"
    "    kvr.regions.current_region()       # the region last found, else the default region\n";

// The example can ignore the Region that login returns: login saves by default, the last saved
// login becomes the default region, and get_access_token asks the default region.
const char *const AUTH_DOC =
    "Authentication with a Kelvara AI region: the login, logout, auto-login, default region, password and token\n"
    "functions of `regions`, under this name. Call its methods directly, e.g. kvr.auth.login(...).\n"
    "\n"
    "Example:\n"
    "\n"
    "    kvr.auth.login(url=\"https://kelvara.example.com\", token=my_refresh_token)\n"
    "    token = kvr.auth.get_access_token()\n";

// The authentication members of `regions` that `auth` holds, in its order.
const char *const AUTH_MEMBERS[] = {"set_default_region", "login",          "logout",
                                    "auto_login",         "change_password", "get_workspace_credentials",
                                    "get_access_token",   "get_refresh_token", "get_refresh_and_access_token"};

}  // namespace

// The members in the order of the class body; the worker members
// (get_local_worker .. run_task) go in the place marked.
void add_regions(kvr::Module &m) {
    // The builder collects the members until finish() at the end of this function, so a new member
    // has to be registered before that call.
    kvr::ClassBuilder c(m, "regions");
    c.doc(REGIONS_DOC);
    nb::dict annotations;
    // Python mangles a private name inside a class body, so `__last_region` in class `regions` is
    // annotated under `_regions__last_region`. The type is given as a string, so no Region object
    // is needed to write it.
    annotations["_regions__last_region"] = "Region | None";
    c.attr("__annotations__", annotations);
    // None is the state before a region has been found. The attribute belongs to the class, so all
    // callers in the process share one value.
    c.attr("__last_region", nb::none());
    kvr::refuse_construction(c);
    c.def_static("running_on_a_worker", "() -> bool", running_on_a_worker,
                 "Whether this code runs inside a Kelvara AI worker.\n\nExample: kvr.regions.running_on_a_worker()");
    // The signature text must list the parameters in the order regions_login takes them: nine
    // named ones, then the tuple and the dict. The nine are all plain handles, so swapping two
    // would still compile and bind the wrong values. Extra arguments are accepted and ignored. A
    // non-empty password takes precedence: with both password="p" and token="t", the password path
    // runs and `token` is not read.
    c.def_static("login",
                 "(url: str | None = None, email: str | None = None, password: str | None = None, "
                 "one_time_password: str | None = None, refresh_token: str | None = None, "
                 "access_token: str | None = None, token: str | None = None, save_password: bool = False, "
                 "save_config: bool = True, *args, **kwargs) -> Region",
                 regions_login,
                 "Logs in to a region with a token, or with e-mail and password (and a one-time password for\n"
                 "multi-factor accounts), proves the login against the console, saves it into core.conf (unless\n"
                 "save_config is false) and returns the Region. Without a URL or token it uses KVR_URL, KVR_TOKEN\n"
                 "and KVR_API_TOKEN.\n\n"
                 "Example: kvr.regions.login(url=\"https://kelvara.example.com\", token=my_refresh_token)");
    c.def_static("logout", "(region_key: str | None = None, all_regions: bool = True, *args, **kwargs)",
                 regions_logout,
                 "Removes saved logins: of every region (the default), or of the region a key (user@host) or a\n"
                 "host names when all_regions is false.\n\n"
                 "Example: kvr.regions.logout(\"ada@kelvara.example.com\", all_regions=False)");
    c.def_static("get_region_list", "() -> KvrList[Region]", get_region_list,
                 "A new Region for every saved login (read-only list).\n\n"
                 "Example: [r.key for r in kvr.regions.get_region_list()]");
    c.def_static("get_region", "(region_key: str | None = None, *args, **kwargs) -> Region", get_region,
                 "The saved region of a key (user@host) or host; without one the region last found, else the\n"
                 "default region.\n\nExample: kvr.regions.get_region(\"kelvara.example.com\")");
    c.def_static("get_default_region", "(*args, **kwargs) -> Region", get_default_region,
                 "The default region; with none saved, a login from the environment.\n\n"
                 "Example: kvr.regions.get_default_region().key");
    c.def_static("current_region", "(*args, **kwargs) -> Region", current_region,
                 "The region last found, else the default region.\n\nExample: kvr.regions.current_region()");
    c.def_static("region_factory", "(worker_config: WorkerConfig | str | dict | None = None) -> Region",
                 region_factory,
                 "The region a worker configuration names (its url or service_url, e-mail, user name and\n"
                 "refresh token), else the current region.\n\n"
                 "Example: kvr.regions.region_factory({\"service_url\": \"https://kelvara.example.com\"})");
    // Unlike in get_region, the key has no default here, so the caller must name a region.
    c.def_static("set_default_region", "(region_key: str, *args, **kwargs) -> bool", set_default_region,
                 "Makes the saved region of a key or host the default; False when none matches or its login\n"
                 "is no longer saved (logged out elsewhere).\n\n"
                 "Example: kvr.regions.set_default_region(\"kelvara.example.com\")");
    // worker members (get_local_worker .. run_task)
    c.def_static("get_local_worker", "(*args, **kwargs) -> Worker", regions_get_local_worker,
                 "The worker this code runs on, in the current region.\n\nExample: kvr.regions.get_local_worker()");
    // wait_until_ready defaults to None, not False, so the function behind it can tell "not given"
    // from an explicit choice. There is no *args, so only keyword extras are taken.
    c.def_static("create_worker",
                 "(worker_config: WorkerConfig | str | dict | None = None, wait_until_ready: bool | None = None, "
                 "**kwargs) -> Worker",
                 regions_create_worker,
                 "Creates a worker in the region the configuration names (else the current region).\n\n"
                 "Example: worker = kvr.regions.create_worker()");
    c.def_static("create_workspace", "(worker_config: WorkerConfig | str | dict | None = None, **kwargs) -> Worker",
                 regions_create_workspace,
                 "Creates a workspace in the region the configuration names.\n\n"
                 "Example: kvr.regions.create_workspace()");
    c.def_static("get_or_create_worker", "(worker_config: WorkerConfig | str | dict | None = None, **kwargs) -> Worker",
                 regions_get_or_create_worker,
                 "Re-uses a running worker of the region the configuration names, or creates one.\n\n"
                 "Example: worker = kvr.regions.get_or_create_worker()");
    // The macro supplies the closing parenthesis and the result type, so only the opening one is
    // written here; this lets Region's own run_task put self in front of the same list. Its nine
    // named parameters, *args and **kwargs must stay in step with the arguments of
    // regions_run_task.
    c.def_static("run_task", "(" ZONEWARDEN_TASK_PARAMS, regions_run_task,
                 "Runs a Python or shell script as a task on a newly created remote worker (batch jobs, scheduled\n"
                 "tasks, pipeline steps): uploads files_path (default: the current working directory), runs\n"
                 "file_name, follows it and terminates the worker unless terminate_on_completion is False.\n"
                 "Returns (Worker, bool), the flag telling whether the task succeeded.\n\n"
                 "Example: worker, ok = kvr.regions.run_task(file_name=\"job.py\", files_path=\"project/\")");
    c.def_static("auto_login", "() -> Region", auto_login,
                 "Inside a worker: saves the login of the worker's environment when none is saved, and returns\n"
                 "the default region.\n\nExample: region = kvr.regions.auto_login()");
    c.def_static("change_password", "(old_password: str, new_password: str)", regions_change_password,
                 "Changes the user's password in the default region.\n\n"
                 "Example: kvr.regions.change_password(old_password, new_password)");
    c.def_static("get_access_token", "(token: str | None = None) -> str", regions_get_access_token,
                 "An access token of the default region; a given token still valid is returned as it is.\n\n"
                 "Example: token = kvr.regions.get_access_token()");
    c.def_static("get_refresh_token", "() -> str", regions_get_refresh_token,
                 "A refresh token of the default region.\n\nExample: kvr.regions.get_refresh_token()");
    c.def_static("get_refresh_and_access_token", "() -> tuple[str, str]", regions_get_refresh_and_access_token,
                 "A refresh token and a new access token of the default region.\n\n"
                 "Example: refresh_token, access_token = kvr.regions.get_refresh_and_access_token()");
    c.def_static("get_workspace_credentials", "(instance_id: str) -> tuple[str, str]", regions_get_workspace_credentials,
                 "The user name and password of a workspace of the default region.\n\n"
                 "Example: username, password = kvr.regions.get_workspace_credentials(instance_id)");
    c.finish();
}

// Must run after add_regions, because it takes its members from the finished `regions` class.
void add_auth(kvr::Module &m) {
    nb::object regions = kvr::g("regions");
    kvr::ClassBuilder c(m, "auth");
    c.doc(AUTH_DOC);
    // Each function is looked up once, while the module is being set up, so replacing
    // `regions.login` later leaves `auth.login` as it was. A name in AUTH_MEMBERS that `regions`
    // lacks raises AttributeError here, which makes the import fail.
    for (const char *name : AUTH_MEMBERS) c.attr(name, regions.attr(name));
    // refuse_construction gives the builder back, so finish() can be chained; it has to come last,
    // once the members are in place.
    kvr::refuse_construction(c).finish();
}

}  // namespace zonewarden
