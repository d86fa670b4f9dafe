// The local test run of an app folder (testapp.cpp), bound with the other
// members of AppDeploymentHelper in deploy.cpp.
#pragma once
#include "stagekit.hpp"

namespace stagekit {

nb::object find_first_py(nb::handle directory);
void test_app(nb::handle app_dir, nb::handle kill_existing_app);

}  // namespace stagekit
