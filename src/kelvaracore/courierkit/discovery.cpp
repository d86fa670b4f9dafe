// Consumer discovery in an app's source folder, and the registration of the
// consumers found as tasks on the running event loop.
#include "common.hpp"

namespace courierkit {
namespace {

// getattr(obj, name, None): only AttributeError means absent.
nb::object attr_or_none(nb::handle obj, const char *name) {
    return kvr::try_except(
        nb::handle(PyExc_AttributeError), [&]() -> nb::object { return obj.attr(name); },
        [&](nb::python_error &) -> nb::object { return nb::none(); });
}

// The consumers of one loaded module, in member name order; a marked
// function that is not a coroutine function raises TypeError.
void collect(nb::handle module, nb::handle path, bool analyze_only, nb::list &found) {
    nb::object inspect = kvr::g(KVR_S("inspect"));
    bool found_mq = false;
    nb::object members = inspect.attr("getmembers")(module, inspect.attr("isfunction"));
    for (nb::handle pair : members) {
        std::vector<nb::object> member = unpack(pair, 2);
        nb::object &name = member[0], &func = member[1];
        if (!truthy(attr_or_none(func, "__mq_config__"))) continue;
        found_mq = true;
        bool coroutine = truthy(inspect.attr("iscoroutinefunction")(func));
        if (analyze_only) {
            kvr::log(kvr::logger_of(kvr::g(KVR_S("Courierkit"))), "info",
                     fcat({S("Located MQ consumer '"), name, S("' at '"), path, S("'")}));
            if (!coroutine)
                kvr::raise_obj(PyExc_TypeError,
                               fcat({S("MQ Consumer '"), name, S("' at '"), path,
                                     S("' must be async. \nDefine using 'async def "), name,
                                     S("():' instead of 'def "), name, S(":'")}));
        } else {
            kvr::log(kvr::logger_of(kvr::g(KVR_S("Courierkit"))), "info",
                     fcat({S("Registering MQ consumer '"), name, S("' from '"), path, S("'")}));
            if (!coroutine)
                kvr::raise_obj(PyExc_TypeError,
                               fcat({S("MQ Consumer '"), name, S("' at '"), path, S("' is not an async function.")}));
        }
        found.append(func);
    }
    if (analyze_only || !found_mq) {
        nb::object modules = kvr::g(KVR_S("sys")).attr("modules");
        nb::object key = module.attr("__name__");
        if (contains(modules, key)) modules.attr("__delitem__")(key);
    }
}

}  // namespace

// One source file executed as a fresh module "consumer_module" (never
// entered in the module table); its consumers. Whatever goes wrong inside
// the file (its own code, an exit it asks for, a plain consumer) is logged
// and ends its scan; an interrupt (Ctrl-C) goes through.
nb::object process_py_file(nb::handle py_file_path, nb::handle analyze_only) {
    static kvr::Lazy util("importlib.util", nullptr);
    nb::list found;
    nb::object caught = nb::make_tuple(nb::handle(PyExc_Exception), nb::handle(PyExc_SystemExit));
    kvr::try_except(
        caught,
        [&]() {
            nb::object spec = util.attr("spec_from_file_location")("consumer_module", py_file_path);
            nb::object module = util.attr("module_from_spec")(spec);
            spec.attr("loader").attr("exec_module")(module);
            collect(module, py_file_path, truthy(analyze_only), found);
        },
        [&](nb::python_error &) {
            kvr::log(kvr::logger_of(kvr::g(KVR_S("Courierkit"))), "error",
                     fcat({S("MQ consumer search: could not load module from '"), py_file_path, S("'.")}), true);
        });
    return found;
}

nb::object load_consumers(nb::handle folder, nb::handle analyze_only) {
    nb::object os = kvr::g(KVR_S("os")), os_path = kvr::os_path();
    nb::object ignored_folders = kit().attr("IGNORED_FOLDERS"), ignored_files = kit().attr("IGNORED_FILES");
    nb::list found;
    for (nb::handle entry : os.attr("walk")(folder)) {
        std::vector<nb::object> step = unpack(entry, 3);
        nb::object &dirpath = step[0], &dirnames = step[1], &filenames = step[2];
        nb::list kept;
        for (nb::handle d : dirnames)
            if (!truthy(d.attr("startswith")(".")) && !contains(ignored_folders, d)) kept.append(d);
        // In place, so the walk does not descend into the folders left out.
        dirnames.attr("__setitem__")(kvr::take(PySlice_New(nullptr, nullptr, nullptr)), kept);
        for (nb::handle name : filenames) {
            if (contains(ignored_files, name)) {
                kvr::log(kvr::logger_of(kvr::g(KVR_S("Courierkit"))), "debug", add(S("Skipping to analyze "), name));
                continue;
            }
            if (!truthy(name.attr("endswith")(".py"))) continue;
            nb::object path = os_path.attr("join")(dirpath, name);
            nb::object part = kit().attr("_process_py_file")(nb::arg("py_file_path") = path,
                                                             nb::arg("analyze_only") = analyze_only);
            found.attr("extend")(part);
        }
    }
    return found;
}

// Starts one task per consumer found under `root_folder` on the running
// loop; the status text, or None.
nb::object register_consumers(nb::handle root_folder) {
    nb::object caught = nb::make_tuple(nb::handle(PyExc_Exception), nb::handle(PyExc_SystemExit));
    return kvr::try_except(
        caught,
        [&]() -> nb::object {
            if (!kvr::path_exists(root_folder)) {
                kvr::log(kvr::logger_of(kvr::g(KVR_S("Courierkit"))), "debug",
                         add(add(S("Skipping MQ registration; folder '"), root_folder), S("' does not exist.")));
                return nb::none();
            }
            kvr::log(kvr::logger_of(kvr::g(KVR_S("Courierkit"))), "info", "Searching for MQ consumers (subscribers).");
            nb::object consumers =
                kit().attr("load_consumers")(nb::arg("folder") = root_folder, nb::arg("analyze_only") = false);
            nb::object status = S("");
            nb::object tasks = kit().attr("_consumer_tasks");
            drop_ended_consumers();
            for (nb::handle func : consumers) {
                nb::object config = func.attr("__mq_config__");
                nb::object run = kit().attr("run_consumer")(func, config);
                nb::object task = kvr::try_except(
                    [&]() -> nb::object { return kvr::g(KVR_S("asyncio")).attr("create_task")(run); },
                    [&](nb::python_error &e) -> nb::object {
                        kvr::call_quietly(run, "close");  // never started: no "never awaited" warning
                        throw e;
                    });
                tasks.attr("append")(task);
                nb::object message = add(add(S("Registered MQ consumer (subscriber) '"), func.attr("__name__")), S("'"));
                kvr::log(kvr::logger_of(kvr::g(KVR_S("Courierkit"))), "info", message);
                status = add(add(status, message), S("\n"));
            }
            if (truthy(tasks)) {
                nb::object message = fcat({S("Total registered MQ consumer (subscriber) tasks: "),
                                           nb::int_(length(tasks))});
                kvr::log(kvr::logger_of(kvr::g(KVR_S("Courierkit"))), "info", message);
                status = add(add(status, message), S("\n"));
            }
            if (truthy(status)) return status;
            kvr::log(kvr::logger_of(kvr::g(KVR_S("Courierkit"))), "debug", "No MQ consumers (subscribers) located.");
            return nb::none();
        },
        [&](nb::python_error &) -> nb::object {
            kvr::log(kvr::logger_of(kvr::g(KVR_S("Courierkit"))), "error", "Could not register consumers (subscribers).", true);
            return nb::none();
        });
}

}  // namespace courierkit
