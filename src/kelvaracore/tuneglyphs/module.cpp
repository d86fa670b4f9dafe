// kelvaracore.tuneglyphs: configuration kinds and the environments that support them.
#include "enums.hpp"

KVR_MODULE(tuneglyphs, m) {
    kvr::Module mod(m);
    tuneglyphs::add_enums(mod);
}
