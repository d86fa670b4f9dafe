// DeepSpeedAdaptor: the Torch adaptor's checks, plus the host file that the
// coordinator writes into the run folder once the job is ready, and the
// DeepSpeed launcher that every pod runs with its own node rank, without SSH.
#include "adaptor.hpp"
#include "helper.hpp"
#include "kinds.hpp"

namespace fanrunner {

namespace {

// Prepares and launches a DeepSpeed job on top of the Torch adaptor. The coordinator's prepare
// writes a host file into the run folder, validate on every pod then requires that file and the
// DeepSpeed configuration, and get_job_script builds a launcher command that names both. The paths
// set in the constructor tie these steps together, and created_hostfile tells a file written by
// this adaptor from one left by another. Validation before the coordinator has prepared fails,
// because the host file is still absent.
void deepspeed_init(nb::handle self, nb::handle ds_config_file_name, nb::handle kwargs) {
    nb::object init = super_of("DeepSpeedAdaptor", self).attr("__init__");
    // The base constructor gets no positional arguments, just the remaining keywords. It runs
    // first because the paths below read job_dir and run_dir, which this function does not set.
    kvr::take(PyObject_Call(init.ptr(), nb::tuple().ptr(), kwargs.ptr()));
    self.attr("ds_config_file_name") = ds_config_file_name;
    self.attr("ds_config_file_path") = path_join(self.attr("job_dir"), ds_config_file_name);
    self.attr("hostfile_path") = path_join(self.attr("run_dir"), "hostfile");
    self.attr("created_hostfile") = false;
}

// One line per executor, all with this pod's slot count. An instance id goes
// into a line only when it is one host name label, so no id adds hosts.
void create_hostfile(nb::handle self) {
    nb::object gpus = self.attr("gpus");
    // A GPU count of 0 or None becomes one slot, so a pod without GPUs still gets a process; a
    // count of 4 gives slots=4 on every line.
    nb::object slots = truthy(gpus) ? gpus : nb::object(nb::int_(1));
    nb::object text = nb::str("# List of Kelvara AI distributed training job workers. \n\n");
    // The text is completed before the file is touched, so an exception in this loop leaves no new
    // host file. Executors a1 and b2 with 4 slots give two lines, each made of the service prefix,
    // the id and slots=4.
    for (nb::handle e : self.attr("executors"))
        text = fcat({text, nb::str(SERVICE_PREFIX), checked_instance_id(e.attr("instance_id"), "executor instance id"), nb::str(" slots="),
                     slots, nb::str("\n")});
    nb::object path = self.attr("hostfile_path");
    log_debug(self, fcat({nb::str("Saving hostfile: "), path, nb::str(" content: "), text}));
    // Written whole under a temporary name, so an agent never sees half a file.
    replace_file(path, text, ".tmp");
    // Set after the write, so a failed write leaves the flag false and the next attempt still
    // checks for a foreign file.
    self.attr("created_hostfile") = true;
}

bool prepare_for_deepspeed(nb::handle self) {
    // Agents report success without looking for the host file; whether it exists is checked later,
    // in validate.
    if (truthy(self.attr("is_agent"))) return true;
    log_debug(self, "Starting to prepare for deepspeed.");
    nb::object path = self.attr("hostfile_path");
    // A repeated call on the same adaptor passes, since the flag is already true, and rewrites the
    // file. A file found while the flag is false came from elsewhere and stops the job.
    if (!truthy(self.attr("created_hostfile")) && kvr::path_exists(path))
        kvr::raise_obj(PyExc_SystemError, fcat({nb::str("Deepspeed hostfile "), path,
                                                nb::str(" already exists. Is the job already running?")}));
    self.attr("_create_deepspeed_hostfile")();
    return true;
}

nb::object deepspeed_prepare(nb::handle self) {
    nb::object ready = super_of("DeepSpeedAdaptor", self).attr("prepare")();
    // A base step that is not ready yet is handed back unchanged, and no host file is written on
    // that call.
    if (!truthy(ready)) return ready;
    return self.attr("_prepare_for_deepspeed")();
}

void deepspeed_validate(nb::handle self) {
    super_of("DeepSpeedAdaptor", self).attr("validate")();
    nb::object config = self.attr("ds_config_file_path");
    if (!kvr::path_exists(config))
        kvr::raise_obj(PyExc_FileNotFoundError, fcat({nb::str("Could not locate DeepSpeed config file: "), config}));
    nb::object hostfile = self.attr("hostfile_path");
    if (kvr::path_exists(hostfile)) return;
    // The role decides the error: a coordinator misses its own file, while an agent, which never
    // writes one, reports that the coordinator failed.
    if (truthy(self.attr("is_coordinator")))
        kvr::raise_obj(PyExc_FileNotFoundError,
                       fcat({nb::str("Cannot locate DeepSpeed hostfile: "), hostfile, nb::str(".")}));
    kvr::raise_obj(PyExc_SystemError,
                   fcat({nb::str("Coordinator (master) failed. Could not create "), hostfile, nb::str(".")}));
}

nb::object deepspeed_job_script(nb::handle self) {
    // RANK, MASTER_ADDR and MASTER_PORT stay as shell variables, so one command text serves every
    // pod and each shell fills in its own node rank. The three paths are quoted because they are
    // inserted as text.
    return fcat({nb::str(" deepspeed --hostfile="), quote_path(self.attr("hostfile_path")),
                 nb::str("  --no_ssh --node_rank=$RANK  --master_addr=\"$MASTER_ADDR\" --master_port=$MASTER_PORT  "),
                 quote_path(self.attr("py_file_path")), nb::str("  --deepspeed --deepspeed_config "),
                 quote_path(self.attr("ds_config_file_path")), nb::str(" ")});
}

}  // namespace

// The Torch adaptor class is looked up while this class is being built, so it must be registered
// earlier. The class name here must match the one given to super_of in the methods above.
nb::object add_deepspeed_adaptor(kvr::Module &mod) {
    kvr::ClassBuilder c(mod, "DeepSpeedAdaptor", nb::make_tuple(g("DistributedTorchAdaptor")));
    c.def("__init__", "(self, ds_config_file_name: str = \"ds_config.json\", **kwargs)", deepspeed_init,
          "The base adaptor (from the keywords), the DeepSpeed configuration file and the host file paths.");
    c.def("_create_deepspeed_hostfile", "(self)", create_hostfile,
          "Writes the host file: one line per executor with this pod's slots.");
    c.def("_prepare_for_deepspeed", "(self) -> bool", prepare_for_deepspeed,
          "On the coordinator, writes the host file (refusing one this adaptor did not write); true.");
    c.def("prepare", "(self) -> bool", deepspeed_prepare,
          "The base readiness step; once it succeeds, the DeepSpeed preparation.");
    c.def("validate", "(self)", deepspeed_validate,
          "The Torch checks, then the DeepSpeed configuration file and the host file must exist.");
    c.def("get_job_script", "(self) -> str", deepspeed_job_script, "The DeepSpeed launcher's command line.");
    return c.finish();
}

}  // namespace fanrunner
