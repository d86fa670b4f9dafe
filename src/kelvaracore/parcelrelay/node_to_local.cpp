// NodeToLocalParcelrelay: worker files come down into a local folder, changed
// files only, over one worker-to-app stream whose chunks this handler writes.
//
// Each file is written to a new temporary file beside its target and renamed
// into place once it is complete (the next file starts, or the stream ends
// with success: see kvr::read_stream_end), so a stream that breaks off never
// leaves a torn file in the place of a good one: its temporary file is
// removed and any older copy stays. Each folder written into is first swept
// of what killed downloads left there. A worker path is accepted only when
// its local path stays inside the target folder once "." and ".." are
// resolved and links on the way are followed; a link in the final place is
// replaced, never written through.
#include "kinds.hpp"

#include <kvr/local_files.hpp>

#include <unordered_map>

namespace parcelrelay {

namespace {

// The download of one handler: whether its stream runs, the file being
// written and the folders swept of leftover temporary files.
struct HandlerState {
    nb::object weak;
    bool streaming = false;
    std::optional<kvr::PartFile> pending;
    kvr::FolderSweep sweep;
};

// Touched with the GIL held only; never destroyed (it would outlive the interpreter).
std::unordered_map<PyObject *, HandlerState> &states() {
    static auto *m = new std::unordered_map<PyObject *, HandlerState>();
    return *m;
}

nb::object weak_of(nb::handle self) {
    PyObject *w = PyWeakref_NewRef(self.ptr(), nullptr);
    if (w) return nb::steal(w);
    kvr::discard_exception();  // an object without weak references
    return nb::object();
}

// The state of `self`; a state left by a handler that is gone is dropped
// (its temporary file removed) and a fresh one made.
HandlerState &state_of(nb::handle self) {
    auto &m = states();
    auto it = m.find(self.ptr());
    if (it != m.end() && it->second.weak.is_valid() && !kvr::cpython::weakref_refers_to(it->second.weak, self)) {
        HandlerState stale = std::move(it->second);
        m.erase(it);
        it = m.end();
    }
    if (it == m.end()) {
        HandlerState s;
        s.weak = weak_of(self);
        it = m.emplace(self.ptr(), std::move(s)).first;
    }
    return it->second;
}

std::optional<kvr::PartFile> take_pending(nb::handle self) {
    HandlerState &s = state_of(self);
    std::optional<kvr::PartFile> p = std::move(s.pending);
    s.pending.reset();
    return p;
}

// Ends the download of `self`: the last file goes in place when `complete`,
// else its temporary file is removed.
void settle(nb::handle self, bool complete) {
    std::optional<kvr::PartFile> p = take_pending(self);
    states().erase(self.ptr());
    if (complete && p) kvr::place_part_file(kvr::g("os"), *p);
}

nb::object local_path(nb::handle self, nb::handle node_path) {
    return self.attr(KVR_S("_generate_path_for_local"))(node_path, self.attr(KVR_S("target_dir_path")),
                                                        self.attr(KVR_S("source_path_to_cut")));
}

// How the client's last worker-to-app stream ended (the footer of its last
// reply); a client that does not say is taken at its result's word.
kvr::StreamEnd stream_end(nb::handle client, bool success) {
    nb::object footer = kvr::try_except(
        nb::handle(PyExc_AttributeError),
        [&]() { return kvr::take(PyObject_GetAttrString(client.ptr(), "_node_to_app_end")); },
        [](nb::python_error &) -> nb::object { return nb::none(); });
    return kvr::read_stream_end(footer, success, kvr::g("APIFooter"));
}

}  // namespace

nb::object worker_local_roots(nb::handle self) {
    nb::list result;
    for (nb::handle entry : self.attr(KVR_S("source_path_list"))) result.append(local_path(self, entry));
    return result;
}

void download_worker_files(nb::handle self) {
    nb::list requested;
    nb::object wanted;
    if (truthy(self.attr(KVR_S("skip_unmodified_files")))) {
        nb::object sources = self.attr(KVR_S("source_file_status_list"));
        kvr::check(!sources.is_none());
        check_files_count(self, sources);
        std::optional<FirstByPath> targets;
        for (nb::handle w : sources) {
            nb::object path = w.attr(KVR_S("file_path"));
            nb::object size = w.attr(KVR_S("file_size")), epoch = w.attr(KVR_S("file_epoch"));
            nb::object local = local_path(self, path);
            nb::object found = first_target(self, targets, local);
            if (found.is_none() ||
                !unchanged(size, found.attr(KVR_S("file_size")), epoch, found.attr(KVR_S("file_epoch"))))
                requested.append(path);
        }
        wanted = requested;
    } else {
        wanted = self.attr(KVR_S("source_path_list"));
    }
    if (length(wanted) == 0) {
        kvr::log(kvr::logger_of(self), "debug", nb::str("Have no files to download"));
        return;
    }
    nb::object request = kvr::g("DownloadFilesRequest")(nb::arg("node_path_list") = wanted, nb::arg("recursive") = true);
    nb::object client = self.attr(KVR_S("wirecaller"));
    client.attr(KVR_S("multi_part_node_to_app_receive_handler")) = self.attr(KVR_S("_api_download_files_request_handler"));
    {
        HandlerState &s = state_of(self);
        s.pending.reset();  // left by an earlier download of this handler that never ended
        s.sweep = kvr::FolderSweep();
        s.streaming = true;
    }
    nb::object op;
    bool ok = false;
    try {
        op = client.attr(KVR_S("api_start_multipart_node_to_app"))(request);
        ok = truthy(op.attr(KVR_S("success")));
    } catch (...) {
        // The stream never ended well (the worker unreachable, a chunk
        // refused, a result that cannot be read): the file in progress is
        // dropped, and the receive callback leaves the client with it.
        settle(self, false);
        kvr::call_quietly(client, "reset_multi_part_state");
        throw;
    }
    // The worker's stop reply or an empty reply ends the stream: what
    // arrived is complete and goes in place when the end reports success. A
    // stream cut at an empty file chunk keeps the files completed before it
    // and fails, the rest of it never received.
    kvr::StreamEnd end;
    try {
        end = stream_end(client, ok);
    } catch (...) {
        settle(self, false);
        throw;
    }
    settle(self, end.last_complete);
    if (!ok)
        kvr::raise_obj(PyExc_SystemError,
                       fcat({nb::str("Cloud not download files. "), to_str(op.attr(KVR_S("msg")))}));
    if (!end.cut_at.is_none()) kvr::raise_cut_stream(end);
}

namespace {

void chunk_writer(nb::handle self, nb::handle file_data, nb::handle, nb::handle footer_dict) {
    kvr::ChunkFooter chunk = kvr::read_chunk_footer(footer_dict, kvr::g("APIFooter"));
    const char *mode = chunk.mode();
    nb::object epoch = chunk.epoch, node_path = chunk.node_path;
    nb::object folder = self.attr(KVR_S("target_dir_path"));
    nb::object local = local_path(self, node_path);
    bool append = mode[0] == 'a';
    bool in_stream = state_of(self).streaming;
    if (!append) {  // a new file starts: the one before is complete
        std::optional<kvr::PartFile> done = take_pending(self);
        if (done) kvr::place_part_file(kvr::g("os"), *done);
    }
    nb::object target = confined(node_path, local, folder);
    nb::object zero = nb::int_(0);
    bool set_time = kvr::checked(PyObject_RichCompareBool(epoch.ptr(), zero.ptr(), Py_GT)) == 1;
    if (append) {
        HandlerState &s = state_of(self);  // looked up again after the interpreter calls above
        if (!s.pending || !eq(s.pending->final_path, target) || s.pending->tmp.is_valid() != in_stream)
            kvr::raise_obj(PyExc_ValueError,
                           fcat({nb::str("Refused "), nb::repr(node_path),
                                 nb::str(": a continuation chunk of a file not begun in this download")}));
        kvr::append_part_file(kvr::g("os"), *s.pending, in_stream, file_data, epoch, set_time);
    } else {
        kvr::FolderSweep sweep = state_of(self).sweep;  // shares the record of the swept folders
        kvr::PartFile fresh = kvr::begin_part_file(kvr::g("os"), self, target, file_data, epoch, set_time, in_stream,
                                                   kvr::import_attr("uuid", "uuid4"), &sweep);
        // Whatever the calls above left (another download run meanwhile) goes.
        state_of(self).pending = std::move(fresh);
    }
    kvr::log(kvr::logger_of(self), "debug", fcat({nb::str("Saved file "), local, nb::str(" file op: "), nb::str(mode)}));
    self.attr(KVR_S("_send_file_transfer_info"))(node_path, nb::int_(length(file_data)));
}

}  // namespace

void add_chunk_writer(kvr::ClassBuilder &c) {
    c.def("_api_download_files_request_handler", "(self, file_data, _: OPResult | None, footer_dict: dict | None)",
          chunk_writer);
}

}  // namespace parcelrelay
