// Native kernels for the vectorised text forms over plain object columns.
//
// Each kernel takes the text column and the form's other arguments and
// returns the finished Series, or an invalid object when it does not apply
// (not a pandas Series of object dtype holding only texts, None and NaN,
// unusual arguments, or no text at all): the caller then uses pandas.
// A kernel's result is the column pandas gives: values, missing entries,
// dtype, index and name.
#pragma once

#include "text_common.hpp"

namespace sw2::text {

enum class Op {
    Upper, Lower, Capitalize, Title, Casefold, Swapcase, Strip,
    Len,
    IsAlnum, IsAlpha, IsDigit, IsSpace, IsLower, IsUpper, IsTitle, IsNumeric, IsDecimal,
};

enum class PadSide { None, Left, Right, Both };

nb::object kernel_unary(nb::handle col, Op op);
nb::object kernel_slice(nb::handle col, nb::handle start, nb::handle stop, nb::handle step);
// find of `what` in every entry with the given bounds, upper-casing first when
// `fold`; with `one_based` the start is taken as start - 1 and 1 is added to
// each position.
nb::object kernel_find(nb::handle col, nb::handle what, nb::handle start, nb::handle end, bool fold,
                       bool one_based);
nb::object kernel_repeat(nb::handle col, nb::handle n);
nb::object kernel_pad(nb::handle col, nb::handle width, PadSide side, nb::handle fillchar);
nb::object kernel_zfill(nb::handle col, nb::handle width);
nb::object kernel_affix(nb::handle col, nb::handle affix, bool prefix);
nb::object kernel_strip(nb::handle col, nb::handle chars, bool left, bool right);

}  // namespace sw2::text
