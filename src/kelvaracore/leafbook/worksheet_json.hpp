// The worksheet's JSON form: the trimmed copy that is encoded, the encoder's
// fallback for values it cannot write, and the reader of a decoded document.
#pragma once

#include "common.hpp"

namespace leafbook {

nb::object trimmed_for_json(nb::handle self);
nb::object json_converter(nb::handle cls, nb::handle o);
nb::object worksheet_from_dict(nb::handle leafbook_dict);

}  // namespace leafbook
