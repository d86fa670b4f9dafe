// Text formulas, vectorised forms: whole columns (or literals broadcast to
// columns) through the pandas text accessor, with native kernels for plain
// object columns where they give the same column.
#include "text_forms.hpp"
#include "text_kernels.hpp"

namespace sw2::text {
namespace {

using nb::handle;
using nb::object;

// The text column of a vectorised argument: a column passes unchanged, a
// literal becomes a "string" column of row_count rows.
object text_column(handle engine, handle row_count, handle value) {
    object pdx = get_pdx(engine);
    return get_column(pdx, row_count, "string", value);
}

// Fetching `.str` can itself raise, since pandas refuses the accessor on a column that holds no
// texts. The formulas that have a kernel therefore try it first and come here only when it
// declines.
object accessor(handle col) { return kvr::take(PyObject_GetAttr(col.ptr(), KVR_S("str").ptr())); }

// The first value's copy, or the value itself when it has no working copy.
object copy_or_self(nb::tuple args) {
    // PyTuple_GET_ITEM does no bounds check, so the empty tuple has to be refused before the first
    // item is read. The error is the one `args[0]` raises in Python.
    if (PyTuple_GET_SIZE(args.ptr()) == 0) kvr::raise(PyExc_IndexError, "tuple index out of range");
    handle first = PyTuple_GET_ITEM(args.ptr(), 0);
    // A failing `copy` leaves an exception pending, which must be cleared before the value itself
    // can be returned. A str or an int has no `copy` and takes that way out; sharing it is
    // harmless because it cannot be changed in place. An error raised inside an existing `copy` is
    // dropped too, while one outside the Exception family, such as KeyboardInterrupt, still
    // propagates.
    if (PyObject *c = PyObject_CallMethodNoArgs(first.ptr(), KVR_S("copy").ptr())) return kvr::take(c);
    kvr::discard_exception();
    return nb::borrow(first);
}

// Adds the arguments left to right with `+=`. The first one is copied beforehand because in-place
// addition may write into its left operand, which would otherwise be the caller's own column.
// Nothing is converted to text, so the operand types decide what `+` means. When a literal comes
// first, as in ("a", column), `+=` falls back to the column's reflected addition and yields a new
// column. A single argument comes back as its copy.
object join_inplace(nb::tuple args) {
    object result = copy_or_self(args);
    for (Py_ssize_t i = 1; i < PyTuple_GET_SIZE(args.ptr()); ++i)
        result = kvr::take(PyNumber_InPlaceAdd(result.ptr(), PyTuple_GET_ITEM(args.ptr(), i)));
    return result;
}

// Tells arrays and columns, which can be converted entry by entry, from plain literals, which have
// no `astype`.
bool has_astype(handle v) { return kvr::has_attr(v, KVR_S("astype")); }

// The counterpart of `v.astype(str)`. Once numbers are texts, a following addition joins them
// instead of summing: 1 and 2 give "12", not 3.
object as_text_array(handle v) {
    return SW2_ATTR_CALL(v, "astype", (PyObject *)&PyUnicode_Type);
}

// Unlike join_inplace, this turns every operand that has `astype` into text and adds with the
// array module's `add`, which returns a new object at each step. The module is chosen from the
// first argument alone. A literal without `astype` is passed on as it is, so it is up to `add` to
// accept or refuse it.
object concat_fast(nb::tuple args) {
    if (PyTuple_GET_SIZE(args.ptr()) == 0) kvr::raise(PyExc_IndexError, "tuple index out of range");
    object xp = array_module(PyTuple_GET_ITEM(args.ptr(), 0));
    object result = copy_or_self(args);
    if (has_astype(result)) result = as_text_array(result);
    object add = kvr::take(PyObject_GetAttr(xp.ptr(), KVR_S("add").ptr()));
    for (Py_ssize_t i = 1; i < PyTuple_GET_SIZE(args.ptr()); ++i) {
        object v = nb::borrow(PyTuple_GET_ITEM(args.ptr(), i));
        if (has_astype(v)) v = as_text_array(v);
        result = add(result, v);
    }
    return result;
}

// A column for TRIM: an object array of the stripped texts with missing
// entries kept; a literal gives one stripped value.
object trim_fast(handle col) {
    object pd = kvr::g(KVR_S("pd"));
    object series_type = kvr::take(PyObject_GetAttr(pd.ptr(), KVR_S("Series").ptr()));
    static kvr::Lazy ndarray("numpy", "ndarray");
    bool is_series = kvr::is_instance(col, series_type);
    // A zero-dimensional array has the shape (), whose length is 0, so it counts as a scalar and
    // goes to the literal branch. `shape` is read only once the value is known to be an ndarray,
    // since other values need not have it.
    bool is_array = !is_series && kvr::is_instance(col, ndarray.get()) && kvr::length(col.attr("shape")) > 0;
    if (!is_series && !is_array) {
        // A literal (or a scalar, or another library's column) stays with the
        // array module's character strip: one stripped value.
        object xp = array_module(col);
        object chr = kvr::take(PyObject_GetAttr(xp.ptr(), KVR_S("char").ptr()));
        object strip = kvr::take(PyObject_GetAttr(chr.ptr(), KVR_S("strip").ptr()));
        return strip(col, nb::arg("chars") = nb::none());
    }
    // Both this route and the pandas route below end in to_numpy(object), so the caller gets an
    // object array whichever one answered.
    if (object k = kernel_unary(col, Op::Strip); k.is_valid())
        return SW2_ATTR_CALL(k, "to_numpy", (PyObject *)&PyBaseObject_Type);
    // An ndarray has no `.str`, so it is wrapped in a Series first. A Series takes one-dimensional
    // data only, so an array with more dimensions raises here.
    object series = is_series ? nb::borrow(col) : series_type(col);
    object stripped = SW2_ATTR_CALL(accessor(series), "strip");
    return SW2_ATTR_CALL(stripped, "to_numpy", (PyObject *)&PyBaseObject_Type);
}

// CHAR and UNICHAR over a column: chr() of every code, as the row-wise form;
// a numpy array of one-character texts (one text for a literal).
object char_fast(handle col) {
    object xp = array_module(col);
    static kvr::Lazy chr("builtins", "chr");
    object array = kvr::take(PyObject_GetAttr(xp.ptr(), KVR_S("array").ptr()));
    // A plain number such as 65 has neither attribute: chr() gives "A", `array` wraps it, and
    // indexing with the empty tuple takes the single element out, so the result is the array
    // module's own text scalar and not a zero-dimensional array. A str does have `__len__`, so it
    // goes on to the array conversion below.
    if (!kvr::has_attr(col, KVR_S("dtype")) && !kvr::has_attr(col, KVR_S("__len__"))) {
        object one = chr(col);
        object a = array(one);
        return kvr::take(PyObject_GetItem(a.ptr(), kvr::take(PyTuple_New(0)).ptr()));
    }
    // The object dtype keeps the entries from being coerced to a common type, and `tolist` hands
    // them to chr() as Python objects. Codes are not rounded: a float such as 65.0 makes chr()
    // raise TypeError.
    object values = SW2_ATTR_CALL(array(col, nb::arg("dtype") = nb::borrow((PyObject *)&PyBaseObject_Type)), "tolist");
    // For a zero-dimensional array `tolist` returns the bare element instead of a list. Scalars
    // that carry a dtype and literals with a length, such as a str, arrive here, and the list
    // macros below must not touch them.
    if (!PyList_Check(values.ptr())) {  // a zero-dimensional array
        object one = chr(values);
        object a = array(one);
        return kvr::take(PyObject_GetItem(a.ptr(), kvr::take(PyTuple_New(0)).ptr()));
    }
    Py_ssize_t n = PyList_GET_SIZE(values.ptr());
    // The slots start out null and are filled in order. PyList_SET_ITEM takes over the reference,
    // hence the release(). If chr() raises part way, for example on a code above 0x10FFFF, the
    // list is freed with its remaining slots still null, which Python allows.
    object out = kvr::take(PyList_New(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        object c = chr(nb::handle(PyList_GET_ITEM(values.ptr(), i)));
        PyList_SET_ITEM(out.ptr(), i, c.release().ptr());
    }
    // Without an explicit dtype an empty list would become a float array, so the one-character
    // text type is named here.
    if (n == 0) return array(out, nb::arg("dtype") = "<U1");
    return array(out);
}

// An array is converted directly and anything else goes through `array` first, so a Series loses
// its index. No row_count is applied: a literal gives a zero-dimensional text array rather than a
// column of repeated texts.
object str_fast(handle col) {
    object xp = array_module(col);
    object ndarray = kvr::take(PyObject_GetAttr(xp.ptr(), KVR_S("ndarray").ptr()));
    object arr = kvr::is_instance(col, ndarray) ? nb::borrow(col) : object(xp.attr("array")(col));
    return as_text_array(arr);
}

// Registers a formula that tries the native kernel and falls back to the pandas accessor method.
// `op` and `method` must name the same operation, because which of the two runs depends on the
// column and the results have to agree. The column is built once and serves both routes. The macro
// expects a `Formulas` named `f` in the enclosing scope.
#define SW2_UNARY(pyname, op, method)                                                     \
    f.def(pyname, "(engine, row_count, col)", [](handle engine, handle row_count, handle col) { \
        object c = text_column(engine, row_count, col);                                   \
        if (object k = kernel_unary(c, op); k.is_valid()) return k;                       \
        return SW2_ATTR_CALL(accessor(c), method);                                        \
    })

// Substrings, length, trimming and case: mapped or tested text by text.
void add_substrings_and_cases(Formulas &f) {
    f.def("kvr_left_fast", "(engine, row_count, col, chars: int = 1)",
          [](handle engine, handle row_count, handle col, handle chars) {
              object c = text_column(engine, row_count, col);
              if (object k = kernel_slice(c, nb::none(), chars, nb::none()); k.is_valid()) return k;
              // The null start stands for None, giving `[:chars]`. A negative count follows slice
              // rules: -1 turns "abc" into "ab".
              object sl = kvr::take(PySlice_New(nullptr, chars.ptr(), nullptr));
              return kvr::take(PyObject_GetItem(accessor(c).ptr(), sl.ptr()));
          });
    f.def("kvr_mid_fast", "(engine, row_count, s, start: int, how_many: int) -> str",
          [](handle engine, handle row_count, handle s, handle start, handle how_many) {
              object c = text_column(engine, row_count, s);
              object one = pyint(1);
              // Only integers, bool included, have their bounds worked out ahead of the accessor.
              // For other types the arithmetic may raise, and that error must not come before one
              // from `.str`, so they skip the kernel.
              if (PyLong_Check(start.ptr()) && PyLong_Check(how_many.ptr())) {
                  // Turns a position counted from 1 and a length into slice bounds. With start 2
                  // and how_many 3, a is 1 and b is 2 + 3 - 1 = 4, so "abcdef" gives "bcd".
                  object a = kvr::take(PyNumber_Subtract(start.ptr(), one.ptr()));
                  object b = kvr::take(PyNumber_Subtract(kvr::take(PyNumber_Add(start.ptr(), how_many.ptr())).ptr(), one.ptr()));
                  if (object k = kernel_slice(c, a, b, nb::none()); k.is_valid()) return k;
              }
              // The accessor first, then the bounds, as `s.str[start - 1:...]` does.
              object acc = accessor(c);
              object a = kvr::take(PyNumber_Subtract(start.ptr(), one.ptr()));
              object b = kvr::take(PyNumber_Subtract(kvr::take(PyNumber_Add(start.ptr(), how_many.ptr())).ptr(), one.ptr()));
              object sl = kvr::take(PySlice_New(a.ptr(), b.ptr(), nullptr));
              return kvr::take(PyObject_GetItem(acc.ptr(), sl.ptr()));
          });
    SW2_UNARY("kvr_len_fast", Op::Len, "len");
    // Engine and row_count are ignored and the argument is not broadcast, so a literal gives one
    // stripped value here where the neighbouring formulas give a column.
    f.def("kvr_trim_fast", "(engine, row_count, col)",
          [](handle, handle, handle col) { return trim_fast(col); });

    // `capitalize` raises only the first character of the whole text and lowers the rest, while
    // `title` works word by word: "john SMITH" becomes "John smith" here and "John Smith" with the
    // next formula.
    SW2_UNARY("kvr_proper_fast", Op::Capitalize, "capitalize");
    SW2_UNARY("kvr_title_fast", Op::Title, "title");
    // LOWER and CASEFOLD stay with pandas: it maps the str methods (with
    // their own ASCII paths) directly, and the new texts themselves are the
    // cost, so a kernel gains too little there.
    f.def("kvr_casefold_fast", "(engine, row_count, col)", [](handle engine, handle row_count, handle col) {
        return SW2_ATTR_CALL(accessor(text_column(engine, row_count, col)), "casefold");
    });
    SW2_UNARY("kvr_swapcase_fast", Op::Swapcase, "swapcase");
    SW2_UNARY("kvr_isalnum_fast", Op::IsAlnum, "isalnum");
    SW2_UNARY("kvr_isalpha_fast", Op::IsAlpha, "isalpha");
    SW2_UNARY("kvr_isdigit_fast", Op::IsDigit, "isdigit");
    SW2_UNARY("kvr_isspace_fast", Op::IsSpace, "isspace");
    SW2_UNARY("kvr_islower_fast", Op::IsLower, "islower");
    SW2_UNARY("kvr_isupper_fast", Op::IsUpper, "isupper");
    SW2_UNARY("kvr_istitle_fast", Op::IsTitle, "istitle");
    // isdigit, isnumeric and isdecimal agree on ASCII but not beyond it: a superscript two is a
    // digit and numeric but not decimal, and a one-half sign is numeric only. They therefore keep
    // separate ops.
    SW2_UNARY("kvr_isnumeric_fast", Op::IsNumeric, "isnumeric");
    SW2_UNARY("kvr_isdecimal_fast", Op::IsDecimal, "isdecimal");
    SW2_UNARY("kvr_upper_fast", Op::Upper, "upper");
    f.def("kvr_lower_fast", "(engine, row_count, col)", [](handle engine, handle row_count, handle col) {
        return SW2_ATTR_CALL(accessor(text_column(engine, row_count, col)), "lower");
    });
}

#undef SW2_UNARY

// Search (FIND and SEARCH count from 1, FIND2 and SEARCH2 from 0), equality,
// repetition, joins and conversions.
void add_search_and_conversion(Formulas &f) {
    f.def("kvr_find_fast", "(engine, row_count, to_find, within, start_num=1)",
          [](handle engine, handle row_count, handle to_find, handle within, handle start_num) {
              object w = text_column(engine, row_count, within);
              // The two flags of kernel_find ask for case to be ignored and for positions to count
              // from 1. The kernel receives start_num unshifted, whereas the pandas route below
              // does the shifting itself.
              if (object k = kernel_find(w, to_find, start_num, nb::none(), false, true); k.is_valid()) return k;
              object acc = accessor(w);
              // The start moves down by one and the result up by one. Looking for "b" in "abc"
              // from 1 searches from 0, finds 1 and returns 2. A text without a match gives -1 + 1
              // = 0, so 0 means not found.
              object bound = kvr::take(PyNumber_Subtract(start_num.ptr(), pyint(1).ptr()));
              object r = SW2_ATTR_CALL(acc, "find", to_find.ptr(), bound.ptr());
              return kvr::take(PyNumber_Add(r.ptr(), pyint(1).ptr()));
          });
    f.def("kvr_find2_fast", "(engine, row_count, find, within, start_pos=0, end_pos=None)",
          [](handle engine, handle row_count, handle find, handle within, handle start_pos, handle end_pos) {
              object w = text_column(engine, row_count, within);
              // Positions pass through unshifted in both directions, so a text without a match
              // keeps -1. An end_pos of None searches to the end of each text.
              if (object k = kernel_find(w, find, start_pos, end_pos, false, false); k.is_valid()) return k;
              return SW2_ATTR_CALL(accessor(w), "find", find.ptr(), start_pos.ptr(), end_pos.ptr());
          });
    f.def("kvr_search_fast", "(engine, row_count, to_find, within, start_num=1)",
          [](handle engine, handle row_count, handle to_find, handle within, handle start_num) {
              object w = text_column(engine, row_count, within);
              if (object k = kernel_find(w, to_find, start_num, nb::none(), true, true); k.is_valid()) return k;
              // Case is ignored by upper-casing both sides, so positions are counted in the
              // upper-cased text.
              object upper = SW2_ATTR_CALL(accessor(w), "upper");
              object acc = accessor(upper);
              // The sought value needs an `upper` method of its own; a number raises
              // AttributeError here, after the column has already been upper-cased.
              object x = SW2_ATTR_CALL(to_find, "upper");
              object bound = kvr::take(PyNumber_Subtract(start_num.ptr(), pyint(1).ptr()));
              object r = SW2_ATTR_CALL(acc, "find", x.ptr(), bound.ptr());
              return kvr::take(PyNumber_Add(r.ptr(), pyint(1).ptr()));
          });
    f.def("kvr_search2_fast", "(engine, row_count, find, within, start_pos=0, end_pos=None)",
          [](handle engine, handle row_count, handle find, handle within, handle start_pos, handle end_pos) {
              object w = text_column(engine, row_count, within);
              if (object k = kernel_find(w, find, start_pos, end_pos, true, false); k.is_valid()) return k;
              object upper = SW2_ATTR_CALL(accessor(w), "upper");
              object acc = accessor(upper);
              object x = SW2_ATTR_CALL(find, "upper");
              return SW2_ATTR_CALL(acc, "find", x.ptr(), start_pos.ptr(), end_pos.ptr());
          });
    // A plain `==` without any conversion or broadcast: columns compare entry by entry and case
    // matters, while two literals give a single answer instead of a column.
    f.def("kvr_exact_fast", "(engine, row_count, t1, t2)", [](handle, handle, handle t1, handle t2) {
        return kvr::take(PyObject_RichCompare(t1.ptr(), t2.ptr(), Py_EQ));
    });
    f.def("kvr_rept_fast", "(engine, row_count, t, n: int) -> str", [](handle engine, handle row_count, handle t, handle n) {
        object c = text_column(engine, row_count, t);
        if (object k = kernel_repeat(c, n); k.is_valid()) return k;
        // pandas accepts either one count for all rows or a sequence with one count per row, so
        // `n` is handed over unchanged.
        return SW2_ATTR_CALL(accessor(c), "repeat", n.ptr());
    });

    // No argument acts as a separator here: every value after row_count is added in turn, exactly
    // as in the next formula.
    f.def("kvr_textjoin2_fast", "(engine, row_count, *args)", [](handle, handle, nb::tuple args) { return join_inplace(args); });
    f.def("kvr_textconcat_fast", "(engine, row_count, *args)", [](handle, handle, nb::tuple args) { return join_inplace(args); });

    // Conversion and character codes.
    f.def("kvr_text_fast", "(engine, row_count, col, format_ignored=None)",
          [](handle engine, handle row_count, handle col, handle) {
              object pdx = get_pdx(engine);
              object c = get_column(pdx, row_count, "", col);
              return as_text_array(c);
          });
    f.def("kvr_str_fast", "(engine, row_count, col)", [](handle, handle, handle col) { return str_fast(col); });
    f.def("kvr_char_fast", "(engine, row_count, col)", [](handle, handle, handle col) { return char_fast(col); });
    f.def("kvr_unichar_fast", "(engine, row_count, col)", [](handle, handle, handle col) { return char_fast(col); });
}

// Justification, slicing, padding, prefix and suffix tests, trimming.
void add_padding_and_affixes(Formulas &f) {
    f.def("kvr_rjust_fast", "(engine, row_count, col, width, fillchar)",
          [](handle engine, handle row_count, handle col, handle width, handle fillchar) {
              object c = text_column(engine, row_count, col);
              // PadSide names the side that receives the fill, which is the opposite of the side
              // the text is justified to. Right-justifying "7" to width 3 with "0" fills on the
              // left and gives "007".
              if (object k = kernel_pad(c, width, PadSide::Left, fillchar); k.is_valid()) return k;
              return SW2_ATTR_CALL(accessor(c), "rjust", width.ptr(), fillchar.ptr());
          });
    f.def("kvr_ljust_fast", "(engine, row_count, col, width, fillchar)",
          [](handle engine, handle row_count, handle col, handle width, handle fillchar) {
              object c = text_column(engine, row_count, col);
              if (object k = kernel_pad(c, width, PadSide::Right, fillchar); k.is_valid()) return k;
              return SW2_ATTR_CALL(accessor(c), "ljust", width.ptr(), fillchar.ptr());
          });
    f.def("kvr_zfill_fast", "(engine, row_count, col, width)",
          [](handle engine, handle row_count, handle col, handle width) {
              object c = text_column(engine, row_count, col);
              // This is not the same as padding with "0" on the left, because a leading sign stays
              // in front: "-5" at width 4 becomes "-005", where rjust would give "00-5".
              if (object k = kernel_zfill(c, width); k.is_valid()) return k;
              return SW2_ATTR_CALL(accessor(c), "zfill", width.ptr());
          });
    f.def("kvr_slice_fast", "(engine, row_count, col, start, stop, step)",
          [](handle engine, handle row_count, handle col, handle start, handle stop, handle step) {
              object c = text_column(engine, row_count, col);
              if (object k = kernel_slice(c, start, stop, step); k.is_valid()) return k;
              return SW2_ATTR_CALL(accessor(c), "slice", start.ptr(), stop.ptr(), step.ptr());
          });
    f.def("kvr_slice_repl_fast", "(engine, row_count, col, start, stop, repl)",
          [](handle engine, handle row_count, handle col, handle start, handle stop, handle repl) {
              object c = text_column(engine, row_count, col);
              // Replaces the characters in [start:stop] with `repl`, whatever its length: "abcde"
              // with 1, 3 and "X" gives "aXde". This form has no kernel.
              return SW2_ATTR_CALL(accessor(c), "slice_replace", start.ptr(), stop.ptr(), repl.ptr());
          });
    f.def("kvr_pad_fast", "(engine, row_count, col, width, side, fillchar)",
          [](handle engine, handle row_count, handle col, handle width, handle side, handle fillchar) {
              object c = text_column(engine, row_count, col);
              // PadSide::None marks a side not recognised here. The kernel is then skipped and
              // pandas receives the original value, so it is pandas that raises for an invalid
              // side. The exact type check comes first because the ASCII comparison requires a str
              // object.
              PadSide ps = PadSide::None;
              if (PyUnicode_CheckExact(side.ptr())) {
                  if (PyUnicode_CompareWithASCIIString(side.ptr(), "left") == 0) ps = PadSide::Left;
                  else if (PyUnicode_CompareWithASCIIString(side.ptr(), "right") == 0) ps = PadSide::Right;
                  else if (PyUnicode_CompareWithASCIIString(side.ptr(), "both") == 0) ps = PadSide::Both;
              }
              if (ps != PadSide::None)
                  if (object k = kernel_pad(c, width, ps, fillchar); k.is_valid()) return k;
              return SW2_ATTR_CALL(accessor(c), "pad", width.ptr(), side.ptr(), fillchar.ptr());
          });
    f.def("kvr_startswith_fast", "(engine, row_count, col, startswith)",
          [](handle engine, handle row_count, handle col, handle x) {
              object c = text_column(engine, row_count, col);
              // The last flag selects the end to test: true for a prefix here, false for a suffix
              // in the next formula.
              if (object k = kernel_affix(c, x, true); k.is_valid()) return k;
              return SW2_ATTR_CALL(accessor(c), "startswith", x.ptr());
          });
    f.def("kvr_endswith_fast", "(engine, row_count, col, endswith)",
          [](handle engine, handle row_count, handle col, handle x) {
              object c = text_column(engine, row_count, col);
              if (object k = kernel_affix(c, x, false); k.is_valid()) return k;
              return SW2_ATTR_CALL(accessor(c), "endswith", x.ptr());
          });
    f.def("kvr_ltrim_fast", "(engine, row_count, col, to_strip)",
          [](handle engine, handle row_count, handle col, handle x) {
              object c = text_column(engine, row_count, col);
              // The flags select the left and right ends. `x` is a set of characters and not a
              // prefix: stripping "xy" from "xxyab" leaves "ab". With None, whitespace is
              // stripped.
              if (object k = kernel_strip(c, x, true, false); k.is_valid()) return k;
              return SW2_ATTR_CALL(accessor(c), "lstrip", x.ptr());
          });
    f.def("kvr_rtrim_fast", "(engine, row_count, col, to_strip)",
          [](handle engine, handle row_count, handle col, handle x) {
              object c = text_column(engine, row_count, col);
              if (object k = kernel_strip(c, x, false, true); k.is_valid()) return k;
              return SW2_ATTR_CALL(accessor(c), "rstrip", x.ptr());
          });
}

}  // namespace

// Declared outside the unnamed namespace, which would give the function internal linkage and keep
// it from matching a definition in another source file.
void add_text_regex_forms(Formulas &f);

void add_text_vectorised(Formulas &f) {
    add_substrings_and_cases(f);
    add_search_and_conversion(f);
    add_padding_and_affixes(f);
    // Concatenation and blanks.
    f.def("kvr_concat_fast", "(engine, row_count, *args)", [](handle, handle, nb::tuple args) { return concat_fast(args); });
    // Differs from kvr_concat_fast in that nothing is turned into text first: for integer columns
    // holding 1 and 2 this gives 3, where the other gives "12".
    f.def("kvr_concatenate_fast", "(engine, row_count, *args)",
          [](handle, handle, nb::tuple args) { return join_inplace(args); });
    // Blank means missing in the pandas sense (None, NaN, NaT, NA). An empty text is not missing
    // and gives False, and a literal gives a single bool instead of a column.
    f.def("kvr_isblank_fast", "(engine, row_count, col)", [](handle, handle, handle col) {
        return SW2_ATTR_CALL(kvr::g(KVR_S("pd")), "isna", col.ptr());
    });

    add_text_regex_forms(f);
}

}  // namespace sw2::text
