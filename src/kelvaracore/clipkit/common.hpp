// What the clipkit sources share beyond the toolkit. Text work goes through
// the interpreter's own str methods, so Unicode behaviour (case mapping,
// white space, numeric characters) is exactly Python's.
#pragma once
#include <kvr/kvr.hpp>

namespace clipkit {

using namespace kvr::py;

// text.replace("_", " ").capitalize(): how names are shown to users.
inline nb::object display_name(nb::handle text) {
    return text.attr("replace")(S("_"), S(" ")).attr("capitalize")();
}

// The value when it is true, else None (how optional fields are stored).
inline nb::object or_none(nb::handle v) { return truthy(v) ? nb::borrow(v) : nb::none(); }

}  // namespace clipkit
