// Listing records (ObjectStorageMeta) made in bulk.
#pragma once
#include "common.hpp"

namespace shelfatlas {

// Makes the records of one walk. When the record class is a plain pydantic
// model (no validators, constraints or aliases, no custom __init__ or
// __setattr__, no private or extra fields, immutable defaults, settings that
// leave values as given, the given fields declared of the given values'
// types) a record is put together the way the model's own unvalidated
// construction does it: the instance dictionary holds every field (defaults
// for those not given) and the set of given fields is the one the validated
// constructor would report, so the result equals the validated record. Any
// other class is called with the named fields, and so is a plain model when
// the walk's levels are not plain integers (`plain_levels` false): its
// validator gives them the field's type.
class RecordMaker {
public:
    RecordMaker(nb::handle cls, bool plain_levels);

    nb::object file(nb::handle key, nb::handle name, nb::handle prefix, nb::handle level, nb::handle size,
                    nb::handle last_modified);
    nb::object folder(nb::handle key, nb::handle name, nb::handle prefix, nb::handle level);
    // record.children = children; record.children_loaded = loaded
    void set_children(nb::handle record, nb::handle children, nb::handle loaded);

private:
    nb::object make(std::initializer_list<std::pair<nb::handle, nb::handle>> fields);

    nb::object cls_;
    bool fast_ = false;
    nb::dict defaults_;  // field name -> default, in field order
    // The descriptors of the instance dictionary and of pydantic's three
    // slots, found once: a record is filled through them directly.
    nb::object dict_slot_, fields_set_slot_, extra_slot_, private_slot_;
};

}  // namespace shelfatlas
