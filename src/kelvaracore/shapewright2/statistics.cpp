// statistics formulas (row-wise and vectorised forms).
#include "formulas.hpp"

namespace sw2 {

void add_statistics(Formulas &f) {
    (void)f;
}

}  // namespace sw2
