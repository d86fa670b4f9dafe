#pragma once
#include <kvr/kvr.hpp>

namespace wirepact {
// Defines `APIFooter`: the footer key names and the footer writer and reader.
void add_footer(kvr::Module &m, nb::handle baseglyphs);
}
