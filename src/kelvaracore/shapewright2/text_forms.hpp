// The text formulas, split by form: row-wise (text_row.cpp), vectorised over
// columns (text_fast.cpp, text_regex.cpp) and the native column kernels
// (text_kernels.cpp).
#pragma once

#include "text_common.hpp"

namespace sw2::text {

void add_text_rowwise(Formulas &f);
void add_text_vectorised(Formulas &f);

}  // namespace sw2::text
