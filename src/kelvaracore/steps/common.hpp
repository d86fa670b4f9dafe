// What the steps sources share beyond the toolkit. Text work goes through
// the interpreter's own str methods, so Unicode behaviour (case mapping,
// line boundaries, white space) is exactly Python's.
#pragma once
#include <kvr/kvr.hpp>

namespace steps {

using namespace kvr::py;

// The kinds and keys, read from the module's globals when a call needs them.
inline nb::object member(const char *enum_name, const char *name) {
    return kvr::g(enum_name).attr(name);
}

}  // namespace steps
