// Loading an app folder's API modules: every candidate file is executed as a
// fresh module (never entered in the module table), and its marked async
// functions are checked and registered by path.
#include "apis.hpp"

namespace stagekit {
namespace {

nb::object slice_all() { return kvr::take(PySlice_New(nullptr, nullptr, nullptr)); }

struct Loading {
    nb::object os, registry, logger, ignored_folders, ignored_files;
    const char *progress_level;  // "info" with log_info, else "debug"
    bool refresh, strict;
    nb::handle log_info;

    void progress(nb::handle msg) const { kvr::log(logger, progress_level, msg); }
};

// The folders the walk enters, sorted; the ignored ones are named once each
// (hidden folders silently).
void prune_folders(const Loading &l, nb::handle dirnames) {
    nb::list kept;
    for (nb::handle d : dirnames) {
        bool hidden = truthy(d.attr("startswith")("."));
        if (!hidden && !contains(l.ignored_folders, d)) {
            kept.append(d);
            continue;
        }
        if (!hidden) l.progress(fcat({S("Skipping '"), d, S("' to analyze for APIs.")}));
    }
    kept.sort();
    dirnames.attr("__setitem__")(slice_all(), kept);
}

// The module as executed, or brought up to date when the module table holds
// one loaded from this very file (a module of the same name from elsewhere is
// left alone: reloading it would run unrelated code). A reload runs the file
// into the known module's namespace, which keeps the names the file no longer
// defines; the caller reads only the names of the module as executed.
nb::object refreshed(const Loading &l, nb::handle module, nb::handle name, nb::handle path) {
    nb::object modules = kvr::g(KVR_S("sys")).attr("modules");
    nb::object known = modules.attr("get")(name);
    if (known.is_none()) return nb::borrow(module);
    nb::object known_file = kvr::try_except([&]() -> nb::object { return known.attr("__file__"); },
                                            [&](nb::python_error &) -> nb::object { return nb::none(); });
    nb::object real = kvr::os_path().attr("realpath");
    if (known_file.is_none() || !eq(real(known_file), real(path))) return nb::borrow(module);
    static kvr::Lazy importlib("importlib", nullptr);
    return kvr::try_except([&]() -> nb::object { return importlib.attr("reload")(known); },
                           [&](nb::python_error &) -> nb::object {
                               kvr::log(kvr::logger_of(api_helper()), "error",
                                        fcat({S("API search: could not reload module '"), name, S("' from '"), path,
                                              S("'.")}),
                                        true);
                               return nb::borrow(module);
                           });
}

// Registers the marked functions of one executed module; whether it had any.
// `current`, when not None, is the namespace of the file's current content:
// only members bound to its names count.
bool register_members(const Loading &l, nb::handle module, nb::handle current, nb::handle path) {
    static kvr::Lazy inspect("inspect", nullptr);
    nb::object logger = kvr::logger_of(api_helper());
    bool found = false;
    for (nb::handle pair : inspect.attr("getmembers")(module)) {
        nb::object member_name = pair[0];
        if (!current.is_none() && !contains(current, member_name)) continue;
        nb::object func = pair[1];
        if (!truthy(inspect.attr("isfunction")(func)) || !kvr::has_attr(func, "__kvr_api_path__")) continue;
        found = true;
        nb::object api_path = func.attr("__kvr_api_path__");
        nb::object name = kvr::to_str(func.attr("__name__"));
        l.progress(fcat({S("Analyzing API '"), api_path, S(" "), name, S("()'.")}));
        if (contains(l.registry, api_path)) {
            nb::str text = fcat({S("API path '"), api_path, S("' in file '"), path,
                                 S("' is a duplicate. Please change '"), api_path,
                                 S("' in either .py file to avoid path collusion. ")});
            if (l.strict) kvr::raise_obj(PyExc_SystemError, text);
            kvr::log(logger, "warning",
                     add(text, S(" Overriding the previous binding. This can cause unexpected behaviour.")));
        }
        if (!truthy(inspect.attr("iscoroutinefunction")(func))) {
            nb::str text = fcat({S("Function for API path '"), api_path, S("' in file '"), path,
                                 S("' is not async. Please define function async, e.g. 'async def "), name,
                                 S("():' instead of 'def "), name, S("():'")});
            if (l.strict) kvr::raise_obj(PyExc_SystemError, text);
            kvr::log(logger, "error", add(text, S(" This function will be ignored.")));
            continue;
        }
        nb::object payload = api_helper().attr("analyze_function")(
            nb::arg("path") = api_path, nb::arg("func") = func, nb::arg("module_path") = path,
            nb::arg("globals_dict") = module.attr("__dict__"), nb::arg("log_info") = l.log_info);
        nb::object spec = kvr::has_attr(func, "__kvr_api_spec__") ? nb::object(func.attr("__kvr_api_spec__"))
                                                                   : nb::none();
        l.registry[api_path] = kvr::g(KVR_S("ApiFuncMeta"))(path, api_path, func, spec, payload);
    }
    return found;
}

void load_file(const Loading &l, nb::handle dirpath, nb::handle name) {
    static kvr::Lazy util("importlib.util", nullptr);
    nb::object os_path = kvr::os_path();
    nb::object path = os_path.attr("join")(dirpath, name);
    if (contains(l.ignored_files, name)) {
        l.progress(fcat({S("Skipping directory '"), path, S("' to analyze for APIs.")}));
        return;
    }
    l.progress(fcat({S("Analyzing '"), path, S("' for APIs.")}));
    nb::object module_name = os_path.attr("splitext")(name)[0];
    nb::object spec = util.attr("spec_from_file_location")(module_name, path);
    if (spec.is_none() || nb::object(spec.attr("loader")).is_none()) return;
    nb::object module = util.attr("module_from_spec")(spec);
    bool loaded = kvr::try_except(
        [&]() {
            spec.attr("loader").attr("exec_module")(module);
            return true;
        },
        [&](nb::python_error &) {
            kvr::log(kvr::logger_of(api_helper()), "error",
                     fcat({S("API search: could not load module '"), module_name, S("' from '"), path, S("'.")}),
                     true);
            return false;
        });
    if (!loaded) return;
    nb::object current = nb::none();
    if (l.refresh) {
        nb::object executed = module;
        module = refreshed(l, module, module_name, path);
        if (!module.is(executed)) current = executed.attr("__dict__");
    }
    if (register_members(l, module, current, path)) return;
    l.progress(add(S("No APIs found in "), path));
    nb::object modules = kvr::g(KVR_S("sys")).attr("modules");
    nb::object key = module.attr("__name__");
    if (contains(modules, key)) modules.attr("__delitem__")(key);
}

}  // namespace

nb::object load_api_modules(nb::handle folder, nb::handle refresh, nb::handle strict, nb::handle log_info) {
    nb::object helper = api_helper();
    nb::object logger = helper.attr("logger");
    Loading l{kvr::g(KVR_S("os")),
              helper.attr("registry"),
              logger,
              helper.attr("IGNORED_FOLDERS"),
              helper.attr("IGNORED_FILES"),
              truthy(log_info) ? "info" : "debug",
              truthy(refresh),
              truthy(strict),
              log_info};
    l.registry.attr("clear")();
    for (nb::handle step : l.os.attr("walk")(folder)) {
        nb::object dirpath = step[0], dirnames = step[1];
        prune_folders(l, dirnames);
        nb::list files = kvr::new_list(step[2]);
        files.sort();
        for (nb::handle name : files)
            if (truthy(name.attr("endswith")(".py"))) load_file(l, dirpath, name);
    }
    return l.registry;
}

}  // namespace stagekit
