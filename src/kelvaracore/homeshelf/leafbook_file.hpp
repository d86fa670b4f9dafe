// LeafbookFile: the worksheet file (a ZIP archive holding the package
// version, the worksheet's JSON document and its data as CSV), its writer,
// its reader and the record a read returns.
#pragma once

#include "context.hpp"

namespace homeshelf {

void add_leafbook_file(kvr::Module &mod);

}  // namespace homeshelf
