// Exact native equivalents of str methods on ASCII-only texts (what the
// interpreter's methods give there), for the hot paths of both forms.
#pragma once

#include "text_kernels.hpp"

namespace sw2::text {

inline bool ascii(PyObject *o) { return PyUnicode_IS_ASCII(o); }
inline const unsigned char *adata(PyObject *o) { return (const unsigned char *)PyUnicode_DATA(o); }

inline PyObject *ascii_map(PyObject *o, char (*f)(char)) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(o);
    PyObject *r = PyUnicode_New(n, 127);
    if (!r) return nullptr;
    const unsigned char *src = adata(o);
    char *dst = (char *)PyUnicode_DATA(r);
    for (Py_ssize_t i = 0; i < n; ++i) dst[i] = f((char)src[i]);
    return r;
}

inline char up(char c) { return (c >= 'a' && c <= 'z') ? (char)(c - 32) : c; }
inline char low(char c) { return (c >= 'A' && c <= 'Z') ? (char)(c + 32) : c; }

inline int ascii_test(PyObject *o, Op op) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(o);
    const unsigned char *s = adata(o);
    auto is_up = [](unsigned char c) { return c >= 'A' && c <= 'Z'; };
    auto is_lo = [](unsigned char c) { return c >= 'a' && c <= 'z'; };
    auto is_dg = [](unsigned char c) { return c >= '0' && c <= '9'; };
    // str.isspace on ASCII: \t \n \v \f \r, the separators 0x1c-0x1f and space.
    auto is_sp = [](unsigned char c) { return (c >= 9 && c <= 13) || (c >= 28 && c <= 32); };
    switch (op) {
        case Op::IsLower:
        case Op::IsUpper: {
            bool cased = false;
            for (Py_ssize_t i = 0; i < n; ++i) {
                if (op == Op::IsLower ? is_up(s[i]) : is_lo(s[i])) return 0;
                if (is_up(s[i]) || is_lo(s[i])) cased = true;
            }
            return cased;
        }
        case Op::IsTitle: {
            bool cased = false, prev_cased = false;
            for (Py_ssize_t i = 0; i < n; ++i) {
                unsigned char c = s[i];
                if (is_up(c)) {
                    if (prev_cased) return 0;
                    prev_cased = cased = true;
                } else if (is_lo(c)) {
                    if (!prev_cased) return 0;
                    prev_cased = cased = true;
                } else {
                    prev_cased = false;
                }
            }
            return cased;
        }
        default: break;
    }
    if (n == 0) return 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        unsigned char c = s[i];
        bool ok;
        switch (op) {
            case Op::IsAlnum: ok = is_up(c) || is_lo(c) || is_dg(c); break;
            case Op::IsAlpha: ok = is_up(c) || is_lo(c); break;
            case Op::IsDigit:
            case Op::IsNumeric:
            case Op::IsDecimal: ok = is_dg(c); break;
            case Op::IsSpace: ok = is_sp(c); break;
            default: ok = false;
        }
        if (!ok) return 0;
    }
    return 1;
}

}  // namespace sw2::text
