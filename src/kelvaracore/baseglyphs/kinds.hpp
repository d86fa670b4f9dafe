#pragma once
#include <kvr/kvr.hpp>

namespace baseglyphs {
// The lookup shared by the text enumerations: a member of any enumeration
// (through its value) or text, matched case-insensitively on the value.
nb::object enum_from_value(nb::handle cls, nb::handle value);
// "<value upper-cased>" as a plain str: the text form of KVREng / KVRConn members.
nb::object upper_str(nb::handle self);

void add_core_type(kvr::Module &m);
void add_engines(kvr::Module &m);
void add_connections(kvr::Module &m);
void add_file_types(kvr::Module &m);
}  // namespace baseglyphs
