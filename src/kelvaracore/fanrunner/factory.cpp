// The adaptor factory: the adaptor class of a job's type, or the user's own
// adaptor class loaded from a file in the job folder.
#include "helper.hpp"

namespace fanrunner {

namespace {

// Job types in the order they are tested, with the class each one builds.
struct BuiltIn {
    // Both fields are names, looked up when a job is created: job_type as an attribute of
    // FanrunnerType, adaptor as a global class. A misspelt entry therefore compiles and fails at
    // run time.
    const char *job_type, *adaptor;
};
// The first match wins. The custom type is left out because its class comes from the job folder,
// and a type that is neither here nor custom ends in NotImplementedError.
const BuiltIn BUILT_IN[] = {
    {"python", "PythonAdaptor"},      {"dask", "DaskAdaptor"},         {"ray", "RayAdaptor"},
    {"spark", "SparkAdaptor"},        {"torch", "DistributedTorchAdaptor"}, {"deepspeed", "DeepSpeedAdaptor"},
    {"fairscale", "FairScaleAdaptor"}, {"horovod", "HorovodAdaptor"},
};

const char *NO_CUSTOM_ADAPTOR =
    "Distributed job \"job_type\": \"custom\" requires a custom job adaptor in job config. Please provide using the "
    "following format \"custom_adaptor\": \"my_adaptor_python_file.MyAdaptor\". If you need to run custom python code, "
    "simply use \"job_type\": \"distributed_python\".";

// Shared by the two format failures, a reference without a dot and a file part that leaves the
// folder. As it never returns, callers need no return after it.
[[noreturn]] void bad_reference(nb::handle reference) {
    kvr::raise_obj(PyExc_ValueError, fcat({nb::str("Custom adaptor: "), reference,
                                           nb::str(" must use py_file_name.ClassName format")}));
}

// The file part names a file directly in the job folder: a part that is
// absolute or holds a path separator would load code from elsewhere.
bool stays_in_job_folder(nb::handle file_part) {
    nb::object path = kvr::os_path();
    if (truthy(path.attr("isabs")(file_part))) return false;
    // os.altsep is None on POSIX systems and "/" on Windows, hence the None test. The reference
    // ../other.MyAdaptor has the file part ../other, which holds a separator and is refused.
    for (const char *sep : {"sep", "altsep"}) {
        nb::object s = g("os").attr(sep);
        if (!s.is_none() && contains(file_part, s)) return false;
    }
    return true;
}

// The module's attribute `name`, or an invalid handle when it is missing or
// its lookup fails.
nb::object class_attribute(nb::handle module, nb::handle name) {
    nb::object found;
    kvr::try_except([&] { found = module.attr(name); }, [&](nb::python_error &) {});
    return found;
}

nb::object load_custom_class(nb::handle conf) {
    hlog("debug", "Loading custom distributed job adaptor.");
    nb::object reference = conf.attr("custom_adaptor");
    if (missing(reference)) kvr::raise(PyExc_ValueError, NO_CUSTOM_ADAPTOR);
    // Without a dot the split below would give one part where two are required, so this case gets
    // the format message instead.
    if (!contains(reference, nb::str("."))) bad_reference(reference);
    // Splitting once from the right keeps the class name whole: my_file.MyAdaptor gives my_file
    // and MyAdaptor, while a.b.C gives a.b and C and so looks for a.b.py.
    std::vector<nb::object> parts = kvr::unpack(reference.attr("rsplit")(".", 1), 2);
    nb::object file_part = parts[0], class_part = parts[1];
    if (!stays_in_job_folder(file_part)) bad_reference(reference);
    nb::object path = path_join(conf.attr("job_dir"), fcat({file_part, nb::str(".py")}));
    if (!kvr::path_exists(path))
        kvr::raise_obj(PyExc_FileNotFoundError,
                       fcat({nb::str("Distributed job custom adaptor file '"), path, nb::str("' not found.")}));
    // Not entered in sys.modules: every load runs the file and makes a new class.
    nb::object spec = kvr::import_attr("importlib.util", "spec_from_file_location")(file_part, path);
    // spec_from_file_location can return None when no loader fits, and module_from_spec needs a
    // real spec.
    if (spec.is_none())
        kvr::raise_obj(PyExc_ImportError, fcat({nb::str("Could not load distribute job custom adaptor module '"), path,
                                                nb::str("'.")}));
    nb::object module = kvr::import_attr("importlib.util", "module_from_spec")(spec);
    // Runs the file's top-level code in this process; an exception raised there leaves through
    // load_custom_adaptor_class.
    spec.attr("loader").attr("exec_module")(module);
    nb::object cls = class_attribute(module, class_part);
    if (!cls.is_valid())
        kvr::raise_obj(PyExc_AttributeError,
                       fcat({nb::str("Class '"), class_part, nb::str("' not found in '"), path, nb::str("'.")}));
    // Tested before the subclass check, which would raise a general TypeError for a non-class;
    // this message names the attribute.
    if (!PyType_Check(cls.ptr()))
        kvr::raise_obj(PyExc_TypeError, fcat({nb::str("'"), class_part, nb::str("' is not a class.")}));
    nb::object base = g("FanrunnerAdaptor");
    // A class counts as a subclass of itself, so a reference that resolves to FanrunnerAdaptor
    // passes this test too.
    if (kvr::checked(PyObject_IsSubclass(cls.ptr(), base.ptr())) != 1)
        kvr::raise_obj(PyExc_TypeError,
                       fcat({nb::str("'"), class_part, nb::str("' is not a subclass of "), base, nb::str(".")}));
    hlog("info", fcat({nb::str("Loaded distributed job custom adaptor: "), cls}));
    return cls;
}

}  // namespace

nb::object load_custom_adaptor_class(nb::handle fanrunner_conf) {
    // Each Python error of the load becomes a SystemError that carries the original message.
    // Through job_adaptor_factory it is wrapped once more, so a missing custom_adaptor goes from
    // ValueError to SystemError to ModuleNotFoundError.
    return kvr::try_except([&] { return load_custom_class(fanrunner_conf); },
                           [&](nb::python_error &e) -> nb::object {
                               kvr::raise_from(e, PyExc_SystemError,
                                               fcat({nb::str("Could not load distributed job custom adaptor module. "),
                                                     e.value()}));
                           });
}

nb::object job_adaptor_factory(nb::handle fanrunner_conf) {
    // Declared outside the lambda so that the message for an unimplemented type can still name it.
    nb::object job_type;
    nb::object adaptor = kvr::try_except(
        [&]() -> nb::object {
            hlog("debug", "Loading distributed job adaptor.");
            job_type = fanrunner_conf.attr("job_type");
            nb::object types = g(KVR_S("FanrunnerType"));
            nb::object cls;
            for (const BuiltIn &b : BUILT_IN)
                if (eq(job_type, types.attr(b.job_type))) {
                    cls = g(b.adaptor);
                    break;
                }
            // Reached when the table had no match. The loader is called by its registered name on
            // the helper class, not as a C++ function.
            if (!cls.is_valid() && eq(job_type, types.attr("custom")))
                cls = helper("_load_custom_adaptor_class")(fanrunner_conf);
            // An invalid object means no class for this type. Raising here instead would be caught
            // by the handler below and turned into ModuleNotFoundError.
            if (!cls.is_valid()) return nb::object();
            // The constructor runs inside the guarded part, so an adaptor that rejects its
            // configuration is also reported as ModuleNotFoundError.
            return cls(nb::arg("fanrunner_conf") = fanrunner_conf);
        },
        [&](nb::python_error &e) -> nb::object {
            kvr::raise_from(e, PyExc_ModuleNotFoundError,
                            fcat({nb::str("Could not instantiate distributed job adaptor class. "), e.value()}));
        });
    if (!adaptor.is_valid())
        kvr::raise_obj(PyExc_NotImplementedError, fcat({nb::str("Distributed job adaptor for type "), job_type,
                                                        nb::str(" is not implemented yet.")}));
    return adaptor;
}

}  // namespace fanrunner
