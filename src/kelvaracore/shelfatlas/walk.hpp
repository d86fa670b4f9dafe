// The folder walk of the local file tree.
#pragma once
#include "records.hpp"

namespace shelfatlas {

// What one walk reads from its Shelfatlas once.
struct WalkSettings {
    nb::object max_level;  // a folder met at level L is expanded when L < max_level
    nb::object time_zone;  // zone of the modification times
    bool utc;              // time_zone is the UTC zone, whose conversion is the identity
    nb::object loaded;     // StorageMetaChildrenLoadStatus.LOADED
    RecordMaker maker;
};

// A modification time (seconds since the epoch, as os.stat gives it) as a
// zone-aware datetime in `tz`, the same value datetime.fromtimestamp(t, tz)
// gives; None when the time cannot be represented.
nb::object mtime_datetime(double t, nb::handle tz, bool utc);

#ifndef _WIN32
// The entries of the folder `path_text` (a normalised path) as records at
// `level`, each sub-folder expanded below max_level. One access test and one
// stat (links followed) per visible entry, made with the GIL released.
nb::list walk_posix(WalkSettings &s, nb::handle path_text, nb::handle level);
#endif

}  // namespace shelfatlas
