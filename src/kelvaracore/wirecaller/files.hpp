// The file side of the worker websocket client: multipart streams in both
// directions, the file chunk writer (upload) and reader (download).
#pragma once
#include <kvr/kvr.hpp>

namespace wirecaller {

// Adds the stream, upload and download members to the client class.
void add_file_members(kvr::ClassBuilder &c);

// Ends the download files of a worker-to-app stream of `self`: the file
// still being written is renamed into place when `complete` (the stream
// ended well, see kvr::read_stream_end; a file that cannot be put in place
// raises, its temporary file removed), else its temporary file is removed
// and any older copy stays (never raises).
void settle_download(nb::handle self, bool complete);

}  // namespace wirecaller
