// The training adaptors that run one script on every pod: DistributedTorchAdaptor
// starts it through the Torch launcher, FairScaleAdaptor is the same, and
// HorovodAdaptor runs the plain script with the job's environment.
#include "adaptor.hpp"
#include "kinds.hpp"

namespace fanrunner {

namespace {

// Only the default name differs from PythonAdaptor; the inherited py_file_path reads py_file
// through self and so follows it.
nb::object torch_py_file(nb::handle self) {
    nb::object name = field(self, "py_file");
    return truthy(name) ? name : nb::object(nb::str("train.py"));
}

nb::object torch_env(nb::handle self) {
    nb::object env = super_of("DistributedTorchAdaptor", self).attr("get_os_env_variables")();
    // The launcher's command line leaves both names to the shell, which would put empty text in
    // place of an unset variable. Failing here gives a clear error instead of a launcher that
    // cannot find its master.
    for (const char *key : {"MASTER_ADDR", "MASTER_PORT"})
        if (!contains(env, nb::str(key)))
            kvr::raise(PyExc_SystemError, std::string("Could not locate ") + key + " in OS env variables");
    return env;
}

void torch_validate(nb::handle self) {
    // This runs the checks of PythonAdaptor, the script file's existence included, before the
    // coordinator is looked at.
    super_of("DistributedTorchAdaptor", self).attr("validate")();
    // An empty address fails like a missing one, and so does a port of 0 below.
    if (!truthy(self.attr("coordinator_address")))
        kvr::raise(PyExc_ValueError, "Could not locate coordinator (master) address.");
    if (!truthy(self.attr("coordinator_port"))) kvr::raise(PyExc_ValueError, "Could not locate coordinator (master) port.");
}

// The launcher joins the pods over $MASTER_ADDR:$MASTER_PORT, which the shell
// expands from the job environment, as it does $RANK.
nb::object torch_job_script(nb::handle self) {
    // No GPUs, whether None or 0, still means one process per pod. With gpus 4 and world_size 2
    // the launcher gets --nproc_per_node=4 and --nnodes=2, 8 processes in all, so world_size
    // counts pods here and not processes.
    nb::object gpus = self.attr("gpus");
    nb::object per_node = truthy(gpus) ? gpus : nb::object(nb::int_(1));
    // The variable references must stay outside quote(), whose single quotes would stop the shell
    // from expanding them. The script path goes through quote_path, which uses double quotes
    // unless the path holds a character that is special inside them.
    return fcat({nb::str(" "), quote(self.attr("python_path")), nb::str(" -m torch.distributed.launch  --nproc_per_node="),
                 quote(per_node), nb::str("  --nnodes="), quote(self.attr("world_size")),
                 nb::str("  --node_rank=$RANK  --master_addr=\"$MASTER_ADDR\" --master_port=$MASTER_PORT  "),
                 quote_path(self.attr("py_file_path")), nb::str(" ")});
}

// No launcher is involved, so neither the process count nor the rank appears in the command; the
// environment and the validation are still those of DistributedTorchAdaptor.
nb::object horovod_job_script(nb::handle self) {
    return fcat({nb::str(" "), quote(self.attr("python_path")), nb::str(" "), quote_path(self.attr("py_file_path")),
                 nb::str(" ")});
}

}  // namespace

void add_torch_adaptors(kvr::Module &mod) {
    // PythonAdaptor is looked up by name here, so it must have been added to the module before.
    kvr::ClassBuilder t(mod, "DistributedTorchAdaptor", nb::make_tuple(g("PythonAdaptor")));
    t.def_property("py_file", torch_py_file, "The job's script file name; train.py when none is configured.", "str",
                   false);
    t.def("get_os_env_variables", "(self) -> dict", torch_env,
          "The base variables; SystemError when the coordinator's address or port is unknown.");
    t.def("validate", "(self)", torch_validate, "The script checks, then the coordinator's address and port.");
    t.def("get_job_script", "(self) -> str", torch_job_script, "The Torch launcher's command line for this pod.");
    // The finished class is the base of the next two, so it has to be completed before they are
    // built.
    nb::object torch = t.finish();

    // Nothing is overridden: the script default, checks and launcher command are all inherited.
    kvr::ClassBuilder f(mod, "FairScaleAdaptor", nb::make_tuple(torch));
    f.finish();

    kvr::ClassBuilder h(mod, "HorovodAdaptor", nb::make_tuple(torch));
    h.def("get_job_script", "(self) -> str", horovod_job_script, "The job's interpreter and the script file.");
    h.finish();
}

}  // namespace fanrunner
