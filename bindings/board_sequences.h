#pragma once
// Boards straight from Python containers. Lists and tuples of plain ints and
// contiguous numpy integer arrays are read without a Python object per entry;
// anything else goes through the binding library's sequence cast, so what is
// accepted and how a refusal reads do not depend on the road taken.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <vector>

#include "board.h"

namespace orvane {

// One board: the sequence cast to a list of ints, then the 26-entry check.
Board board_from(pybind11::handle value);

// Fills `rows` with the sequence of integer sequences `value`; false when it
// is not one (the binding library's rule). Rows keep their lengths: the
// 26-entry check is the caller's.
bool rows_from(pybind11::handle value, bool convert, std::vector<std::vector<int32_t>>& rows);

// A list-of-boards parameter: a sequence of integer sequences, or a numpy
// integer array of shape (n, k), taken as n rows.
struct BoardRows : std::vector<std::vector<int32_t>> {};

}  // namespace orvane

namespace pybind11::detail {

template <>
struct type_caster<orvane::BoardRows> {
    PYBIND11_TYPE_CASTER(orvane::BoardRows, make_caster<std::vector<std::vector<int32_t>>>::name);
    bool load(handle src, bool convert) { return orvane::rows_from(src, convert, value); }
};

}  // namespace pybind11::detail
