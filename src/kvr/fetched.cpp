// The out-of-line code of loaders' addresses and third-party clients' deadlines (see fetched.hpp).
#include "kvr/fetched.hpp"

#include <cstring>

namespace kvr {

bool names_an_address(nb::handle name) {
    static Lazy is_url("pandas.io.common", "is_url");
    static Lazy is_fsspec_url("pandas.io.common", "is_fsspec_url");
    nb::object text = nb::borrow(name);
    if (!PyUnicode_Check(name.ptr())) {
        if (!PyObject_HasAttrString(name.ptr(), "__fspath__")) return false;
        text = take(PyOS_FSPath(name.ptr()));
    }
    return py::truthy(is_url(text)) || py::truthy(is_fsspec_url(text));
}

namespace detail {

int note_client_socket(const char *event, PyObject *args, void *heard) {
    if (event[0] == 'k' && std::strcmp(event, HOOK_PROBE) == 0) *static_cast<bool *>(heard) = true;
    if (!watching || (event[0] != 's' && event[0] != 'h')) return 0;
    bool connect = std::strcmp(event, "socket.connect") == 0;
    if (!connect && std::strcmp(event, "http.client.send") != 0) return 0;
    if (!PyTuple_Check(args) || PyTuple_GET_SIZE(args) < 1) return 0;
    try {
        nb::handle first = PyTuple_GET_ITEM(args, 0);
        nb::object sock = connect ? nb::borrow(first) : attr_or_nothing(first, "sock");
        if (!sock.is_valid() || sock.is_none()) return 0;
        if (watched_fired()) raise(PyExc_TimeoutError, "the call's time is up");
        PyObject *noted = watching->sockets;
        if (!noted || checked(PySequence_Contains(noted, sock.ptr())) == 0) note_socket(sock);
        return 0;
    } catch (nb::python_error &e) {
        e.restore();
        return -1;
    }
}

bool client_sockets_watched() {
    static bool heard = false, asked = false;
    if (heard || asked) return heard;
    if (PySys_AddAuditHook(note_client_socket, &heard) != 0) {
        asked = true;
        nb::python_error refusal;
        raise_from(refusal, PyExc_RuntimeError, "could not watch the sockets of a third-party client");
    }
    if (PySys_Audit(HOOK_PROBE, nullptr) != 0) PyErr_Clear();  // another hook's refusal of the probe
    asked = true;
    return heard;
}

}  // namespace detail

}  // namespace kvr
