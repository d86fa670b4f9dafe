// The classes of the module, each made by its own builder; classes.cpp calls
// them in the module's class order.
#pragma once
#include "common.hpp"

namespace fanrunner {

// Makes every class of the module, in order (classes.cpp).
void add_classes(kvr::Module &mod);

nb::object add_defaults(kvr::Module &mod);             // FanrunnerDefaults (defaults.cpp)
nb::object add_adaptor(kvr::Module &mod);              // FanrunnerAdaptor (adaptor.cpp)
nb::object add_python_adaptor(kvr::Module &mod);       // PythonAdaptor (python_adaptor.cpp)
nb::object add_interactive_adaptor(kvr::Module &mod);  // InteractiveClusterAdaptor (interactive_adaptor.cpp)
nb::object add_dask_adaptor(kvr::Module &mod);         // DaskAdaptor (dask_adaptor.cpp)
nb::object add_spark_adaptor(kvr::Module &mod);        // SparkAdaptor (spark_adaptor.cpp)
nb::object add_ray_adaptor(kvr::Module &mod);          // RayAdaptor (ray_adaptor.cpp)
// DistributedTorchAdaptor, FairScaleAdaptor, HorovodAdaptor (torch_adaptors.cpp)
void add_torch_adaptors(kvr::Module &mod);
nb::object add_deepspeed_adaptor(kvr::Module &mod);    // DeepSpeedAdaptor (deepspeed_adaptor.cpp)
nb::object add_helper(kvr::Module &mod);               // FanrunnerHelper (helper.cpp)
nb::object add_distributed_facade(kvr::Module &mod);   // distributed (facade.cpp)

}  // namespace fanrunner
