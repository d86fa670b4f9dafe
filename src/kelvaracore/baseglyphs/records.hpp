/*
 * Declares the registration functions, two of them defined in records.cpp; each takes the module.
 */
#pragma once
#include <kvr/kvr.hpp>

namespace baseglyphs {
void add_err(kvr::Module &m);
void add_function_record(kvr::Module &m);
void add_resource_addresses(kvr::Module &m);
void add_deserializer(kvr::Module &m);
void add_native_call(kvr::Module &m);
}  // namespace baseglyphs
