// Native kernels for the vectorised text forms over plain object columns.
#include "text_kernels.hpp"

namespace sw2::text {

nb::object kernel_unary(nb::handle, Op) { return {}; }
nb::object kernel_slice(nb::handle, nb::handle, nb::handle, nb::handle) { return {}; }
nb::object kernel_find(nb::handle, nb::handle, nb::handle, nb::handle, bool, bool, long) { return {}; }
nb::object kernel_repeat(nb::handle, nb::handle) { return {}; }
nb::object kernel_pad(nb::handle, nb::handle, PadSide, nb::handle) { return {}; }
nb::object kernel_zfill(nb::handle, nb::handle) { return {}; }
nb::object kernel_affix(nb::handle, nb::handle, bool) { return {}; }
nb::object kernel_strip(nb::handle, nb::handle, bool, bool) { return {}; }

}  // namespace sw2::text
