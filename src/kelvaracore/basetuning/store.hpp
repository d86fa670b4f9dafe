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
    // The key that names one entry of the family (its default), or none:
    // through every merge it names the entry it named.
    const char *named_by_section = nullptr;
    const char *named_by_key = nullptr;
    // The text (as written) of that key which names `entry`, kept in the
    // section numbered `number` (a text).
    nb::object (*name_of)(nb::handle number, nb::handle entry) = nullptr;
    // The key's text as name_of gives it, or None when it names nothing;
    // unset: the text itself.
    nb::object (*normal_name)(nb::handle text) = nullptr;
    // The key always names an entry while the family has any: when the
    // entry it named is gone, the file's choice if it is still there, else
    // the last entry, else "". Unset: it keeps its text.
    bool names_an_entry = false;
    // Where the family keeps its entries' identities when their content
    // cannot tell them (an edited entry is the same entry): a key holding one
    // "<id>:<fingerprint of the section>" per section, in section order. An
    // id whose fingerprint no section has any more (a writer that kept no
    // ids rewrote the family) is dropped: that entry is told by its content.
    const char *ids_section = nullptr;
    const char *ids_key = nullptr;
    // A key whose text names an entry where the family's names are unique: a
    // mapping made anew that keeps an entry's name is that entry, edited
    // (with ids only).
    const char *name_key = nullptr;
    // With ids: the naming key's text that names no entry, and what the
    // family's entries are called in a warning ("cloud configuration"). A
    // default entry made anew as copies beside others that cannot be told
    // apart is then named no more (the key gets this text), with a warning.
    const char *names_none = nullptr;
    const char *entry_kind = nullptr;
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
