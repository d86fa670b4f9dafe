// kelvaracore.steps: worksheet steps. The step kinds and parameter keys, the
// step record with its dictionary form, its validation and its one-line
// descriptions.
#include "kinds.hpp"
#include "step.hpp"

KVR_MODULE(steps, m) {
    kvr::Module mod(m);
    steps::add_imports(mod);
    steps::add_kinds(mod);
    steps::add_step(mod);
}
