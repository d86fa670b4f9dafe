// The formula catalogue as native data; frame.cpp turns each record into the
// eight-item list that `ShapewrightC2.arr_fn` holds.
#pragma once

#include <vector>

namespace sw2 {

struct Param {
    const char *label;  // "!" required, "*" any number of values, unmarked optional
    const char *type;
    const char *description;
};

struct Record {
    const char *category;
    const char *name;
    const char *description;
    const char *example;
    const char *help_url;
    std::vector<Param> params;
    const char *return_type;
};

// All records, in catalogue order.
const std::vector<Record> &catalogue();

}  // namespace sw2
