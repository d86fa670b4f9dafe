// The module's classes in their source order: the job constants, the adaptor
// base and its kinds, then the job helper and the job facade. A class of a later kind takes its
// place in this list.
#include "kinds.hpp"

namespace fanrunner {

void add_classes(kvr::Module &mod) {
    add_defaults(mod);
    add_adaptor(mod);
    add_python_adaptor(mod);
    add_interactive_adaptor(mod);
    add_dask_adaptor(mod);
    add_spark_adaptor(mod);
    add_ray_adaptor(mod);
    add_torch_adaptors(mod);
    add_deepspeed_adaptor(mod);
    add_helper(mod);
    add_distributed_facade(mod);
}

}  // namespace fanrunner
