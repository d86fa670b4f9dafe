// PythonAdaptor: every pod runs the same Python script of the job folder with
// the interpreter of the job's virtual environment.
#include "adaptor.hpp"
#include "kinds.hpp"

namespace fanrunner {

namespace {

// An empty name counts as no name, because the test is for truth and not only for None.
nb::object python_py_file(nb::handle self) {
    nb::object name = field(self, "py_file");
    return truthy(name) ? name : nb::object(nb::str("job.py"));
}

// Both parts are read through self, so a subclass that overrides py_file alone also moves this
// path: the train.py default of DistributedTorchAdaptor gives train.py in the job folder.
nb::object python_py_file_path(nb::handle self) { return path_join(self.attr("job_dir"), self.attr("py_file")); }

nb::object python_measure_utilization(nb::handle self) {
    // Only None falls through to the file check, so a configured False is returned as it is.
    nb::object v = field(self, "measure_utilization");
    if (!v.is_none()) return v;
    bool present = false;
    // A check that raises is logged and leaves present at false, so the property then answers
    // False.
    kvr::try_except([&] { present = kvr::path_exists(self.attr("py_file_path")); },
                    [&](nb::python_error &) { log_error(self, "Could not check py_file_path"); });
    return nb::bool_(present);
}

// Each path is quoted on its own, so blanks and shell characters in it stay inside one word of the
// command.
nb::object python_get_job_script(nb::handle self) {
    return fcat({quote(self.attr("python_path")), nb::str(" "), quote(self.attr("py_file_path"))});
}

void python_validate(nb::handle self) {
    // The base checks run first, so their errors win over a missing script.
    super_of("PythonAdaptor", self).attr("validate")();
    nb::object path = self.attr("py_file_path");
    if (!kvr::path_exists(path)) kvr::raise_obj(PyExc_FileNotFoundError, fcat({nb::str("Could not locate "), path}));
}

}  // namespace

nb::object add_python_adaptor(kvr::Module &mod) {
    kvr::ClassBuilder c(mod, "PythonAdaptor", nb::make_tuple(g("FanrunnerAdaptor")));
    c.def_property("py_file", python_py_file, "The job's script file name; job.py when none is configured.", "str",
                   false);
    c.def_property("py_file_path", python_py_file_path, "The script file in the job folder.", "str", false);
    c.def_property("measure_utilization", python_measure_utilization,
                   "The configured switch, else whether the script file exists.", "bool", false);
    c.def("get_job_script", "(self) -> str", python_get_job_script, "The interpreter and the script file.");
    c.def("validate", "(self)", python_validate, "The base checks, then the script file must exist.");
    return c.finish();
}

}  // namespace fanrunner
