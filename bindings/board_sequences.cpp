#include "board_sequences.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <type_traits>

#include <pybind11/numpy.h>

#include "board_arg.h"

namespace py = pybind11;

namespace orvane {

namespace {

constexpr int BOARD_SIZE = 26;

// A plain int (not a subclass such as bool) within 32 bits.
bool read_plain_int(PyObject* item, int32_t& out) {
    if (!PyLong_CheckExact(item)) return false;
    int overflow = 0;
    const long v = PyLong_AsLongAndOverflow(item, &overflow);
    if (overflow != 0 || v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
        return false;
    out = static_cast<int32_t>(v);
    return true;
}

// A list or tuple holding only plain ints within 32 bits; false for anything
// else.
bool read_plain_ints(PyObject* seq, std::vector<int32_t>& out) {
    if (!PyList_CheckExact(seq) && !PyTuple_CheckExact(seq)) return false;
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
    PyObject** items = PySequence_Fast_ITEMS(seq);
    out.resize(size_t(n));
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!read_plain_int(items[i], out[size_t(i)])) return false;
    return true;
}

template <class T>
bool fits_int32(T v) {
    if constexpr (std::is_signed_v<T>)
        return int64_t(v) >= std::numeric_limits<int32_t>::min() && int64_t(v) <= std::numeric_limits<int32_t>::max();
    else
        return uint64_t(v) <= uint64_t(std::numeric_limits<int32_t>::max());
}

// Values outside 32 bits are left to the general cast, which refuses them.
template <class T>
bool copy_rows(const T* data, py::ssize_t n, py::ssize_t k, std::vector<std::vector<int32_t>>& rows) {
    for (py::ssize_t i = 0; i < n * k; ++i)
        if (!fits_int32(data[i])) return false;
    rows.assign(size_t(n), {});
    for (py::ssize_t i = 0; i < n; ++i) rows[size_t(i)].assign(data + i * k, data + (i + 1) * k);
    return true;
}

// A C-contiguous, aligned two-dimensional numpy integer array, row by row
// (an unaligned one, a view at an odd offset, cannot be read as integers).
bool read_int_matrix(py::handle src, std::vector<std::vector<int32_t>>& rows) {
    if (!py::isinstance<py::array>(src)) return false;
    const auto a = py::reinterpret_borrow<py::array>(src);
    if (a.ndim() != 2 || !(a.flags() & py::array::c_style) ||
        !(a.flags() & py::detail::npy_api::NPY_ARRAY_ALIGNED_))
        return false;
    const py::dtype dt = a.dtype();
    const char kind = dt.kind();
    if (kind != 'i' && kind != 'u') return false;
    // Values in the machine's own byte order only ('|' for single bytes).
    const char order = dt.byteorder();
    const char native = std::endian::native == std::endian::little ? '<' : '>';
    if (order != '=' && order != '|' && order != native) return false;
    const py::ssize_t n = a.shape(0), k = a.shape(1);
    const void* data = a.data();
    switch (dt.itemsize() * (kind == 'u' ? -1 : 1)) {
        case 1: return copy_rows(static_cast<const int8_t*>(data), n, k, rows);
        case 2: return copy_rows(static_cast<const int16_t*>(data), n, k, rows);
        case 4: return copy_rows(static_cast<const int32_t*>(data), n, k, rows);
        case 8: return copy_rows(static_cast<const int64_t*>(data), n, k, rows);
        case -1: return copy_rows(static_cast<const uint8_t*>(data), n, k, rows);
        case -2: return copy_rows(static_cast<const uint16_t*>(data), n, k, rows);
        case -4: return copy_rows(static_cast<const uint32_t*>(data), n, k, rows);
        case -8: return copy_rows(static_cast<const uint64_t*>(data), n, k, rows);
        default: return false;
    }
}

// Numpy is looked at only for objects that are not plain lists or tuples, so
// code that never passes an array never imports it.
bool maybe_array(py::handle src) { return !PyList_Check(src.ptr()) && !PyTuple_Check(src.ptr()); }

}  // namespace

Board board_from(py::handle value) {
    PyObject* seq = value.ptr();
    if ((PyList_CheckExact(seq) || PyTuple_CheckExact(seq)) && PySequence_Fast_GET_SIZE(seq) == BOARD_SIZE) {
        PyObject** items = PySequence_Fast_ITEMS(seq);
        Board board;
        bool plain = true;
        for (int i = 0; i < BOARD_SIZE && plain; ++i) plain = read_plain_int(items[i], board[size_t(i)]);
        if (plain) return board;
    }
    return to_board(value.cast<std::vector<int32_t>>());
}

bool rows_from(py::handle value, bool convert, std::vector<std::vector<int32_t>>& rows) {
    if (maybe_array(value) && read_int_matrix(value, rows)) return true;
    if (PyList_CheckExact(value.ptr()) || PyTuple_CheckExact(value.ptr())) {
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(value.ptr());
        PyObject** items = PySequence_Fast_ITEMS(value.ptr());
        rows.assign(size_t(n), {});
        bool plain = true;
        for (Py_ssize_t i = 0; i < n && plain; ++i) plain = read_plain_ints(items[i], rows[size_t(i)]);
        if (plain) return true;
    }
    py::detail::make_caster<std::vector<std::vector<int32_t>>> caster;
    if (!caster.load(value, convert)) return false;
    rows = py::detail::cast_op<std::vector<std::vector<int32_t>>&&>(std::move(caster));
    return true;
}

}  // namespace orvane
