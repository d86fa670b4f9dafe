// logic formulas (row-wise and vectorised forms).
#include "formulas.hpp"

namespace sw2 {

void add_logic(Formulas &f) {
    (void)f;
}

}  // namespace sw2
