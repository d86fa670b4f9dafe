// Text formulas (row-wise and vectorised forms).
#include "text_forms.hpp"

namespace sw2 {

void add_text(Formulas &f) {
    text::add_text_rowwise(f);
    text::add_text_vectorised(f);
}

}  // namespace sw2
