#pragma once
#include <kvr/kvr.hpp>

namespace wirepact {
// Defines `APIFooter`: the footer key names and the footer writer and reader
// (which reads its scan limit from the module global `Baseglyphs`).
void add_footer(kvr::Module &m);
}
