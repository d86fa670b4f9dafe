// The members of ApiModuleHelper, defined across the files of this concern
// and bound in one table (apis.cpp).
#pragma once
#include "stagekit.hpp"

namespace stagekit {

inline nb::object api_helper() { return kvr::g(KVR_S("ApiModuleHelper")); }

// loading.cpp
nb::object load_api_modules(nb::handle folder, nb::handle refresh, nb::handle strict, nb::handle log_info);

// testcall.cpp
nb::object populate_requestor_dict();
nb::object run_async(nb::handle coro);
nb::object test_api(nb::handle path, nb::handle payload, nb::handle requestor, nb::handle api_folder);

// analysis.cpp
nb::object analyze_function(nb::handle path, nb::handle func, nb::handle module_path, nb::handle globals_dict,
                            nb::handle log_info);
void analyze(nb::handle app_folder);

}  // namespace stagekit
