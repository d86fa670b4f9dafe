#pragma once
#include <kvr/kvr.hpp>

namespace basetuning {
// Creates `ConfBase` in the module; returns the class.
nb::object add_conf_base(kvr::Module &mod);

// How a numbered family of sections (a section per entry: the prefix and its
// number) merges with the user file at a save (see store.cpp).
struct FamilyRule {
    // The identity of an entry ({key: text as written}): the entry a process
    // changed is the one of the same identity in the file. Unset: the whole
    // entry, so a changed entry is another one.
    nb::object (*identity)(nb::handle entry) = nullptr;
    // Sets the keys derived from the family in `file` (a parser; texts are
    // read and set as written) from the family's merged entries ({key: text
    // as written}), in their order.
    void (*derive)(nb::handle file, nb::handle entries) = nullptr;
};
void add_family_rule(const char *prefix, FamilyRule rule);

// Replaces the family `prefix` in the object's working copy with the records
// of `value` (a list of mappings), refusing a record the file cannot carry
// before anything changes; `_save_section_list` is this and a save.
void stage_section_list(nb::handle self, nb::handle prefix, nb::handle value);
// Records that the object set `key` of `section` in its working copy: the
// next save writes it, even when it holds the value that was read.
void note_written(nb::handle self, nb::handle section, nb::handle key);
}
