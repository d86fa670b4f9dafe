// The footer scanner: finds the frame separator of a message from its end,
// in place, over text (any of the interpreter's three string widths) or
// bytes. Pure C++, no interpreter calls.
#pragma once

#include <cstddef>
#include <cstdint>

namespace wirepact {

// The separator that frames a footer: "<)(>".
inline constexpr char SEPARATOR[] = "<)(>";
inline constexpr std::ptrdiff_t SEP_LEN = 4;

template <typename C> inline bool is_separator_at(const C *data, std::ptrdiff_t pos) {
    return data[pos] == C('<') && data[pos + 1] == C(')') && data[pos + 2] == C('(') &&
           data[pos + 3] == C('>');
}

// True when the message ends with the separator.
template <typename C> inline bool ends_with_separator(const C *data, std::ptrdiff_t n) {
    return n >= SEP_LEN && is_separator_at(data, n - SEP_LEN);
}

// Index of the opening separator of a message that ends with the
// separator, or -1 when none is found among the `max_candidates` positions
// nearest to the closing one. Candidate i (from 0) leaves a footer text of
// i elements between the two separators.
template <typename C>
inline std::ptrdiff_t find_opening(const C *data, std::ptrdiff_t n, std::ptrdiff_t max_candidates) {
    std::ptrdiff_t start = n - 2 * SEP_LEN;
    for (std::ptrdiff_t i = 0; i < max_candidates && start >= 0; ++i, --start) {
        if (data[start] == C('<') && is_separator_at(data, start)) return start;
    }
    return -1;
}

}  // namespace wirepact
