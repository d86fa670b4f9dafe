#pragma once
#include "common.hpp"

namespace steps {
// Step: the record, its dictionary form and its configuration helpers.
void add_step(kvr::Module &m);

// Checks a step's parameters against the rules of its kind (validate.cpp).
void validate_step(nb::handle step);
// One line describing a step (describe.cpp).
nb::object friendly_name(nb::handle step);
}
