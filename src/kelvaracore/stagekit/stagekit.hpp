// kelvaracore.stagekit: the app toolkit. One registration function per
// concern; module.cpp calls them in the order the module's names appear.
#pragma once
#include <kvr/kvr.hpp>

namespace stagekit {

// The interpreter operations (truthy, text, S ...) are called bare.
using namespace kvr::py;

// KvrStSession and StHelper: the signed-in browser session and the secured
// page helpers (session.cpp and the page files beside it).
void add_pages(kvr::Module &m);

// ApiFuncMeta: the record of one registered app API function (apis.cpp).
void add_api_record(kvr::Module &m);

// ApiModuleHelper: the API registry, module loading, local calls and the
// app analysis (apis.cpp, loading.cpp, testcall.cpp, analysis.cpp).
void add_api_helper(kvr::Module &m);

// AppDeploymentHelper: deployment, removal, lists, app databases and the
// local test run (deploy.cpp, testapp.cpp).
void add_deployment_helper(kvr::Module &m);

// The `apps` facade: the members users call, read from the classes above.
void add_facade(kvr::Module &m);

}  // namespace stagekit
