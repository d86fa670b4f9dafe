// seerkit: the model facade `models`. The packaging of extra model files
// lives in packaging.cpp; the facade's other members and its class table in
// models.cpp.
#pragma once
#include <kvr/kvr.hpp>

namespace seerkit {

// The interpreter operations (truthy, text, S ...) are called bare.
using namespace kvr::py;

// models.zip: writes the model folder's archive of extra files.
void zip_files(nb::handle files_to_add, nb::handle model_dir);
// models.unzip: extracts the model folder's archive into the folder.
void unzip_files(nb::handle model_dir);

void add_models(kvr::Module &m);

}  // namespace seerkit
