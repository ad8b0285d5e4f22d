#pragma once
// pybind11 enums make a member of any integer, so CubeOwner(9) would reach
// the engine as a value it has no case for. The bound enums accept their
// named values only, from the constructor and from unpickling alike, and
// refuse the rest with ValueError.

#include <pybind11/pybind11.h>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>

namespace py = pybind11;

template <class Enum>
void accept_named_values_only(py::enum_<Enum>& type, std::initializer_list<Enum> named) {
    using Scalar = typename py::enum_<Enum>::Scalar;
    std::vector<Scalar> values;
    for (Enum e : named) values.push_back(static_cast<Scalar>(e));
    const std::string name = py::str(type.attr("__name__"));
    const auto checked = [values, name](Scalar value) {
        if (std::find(values.begin(), values.end(), value) == values.end())
            throw py::value_error(std::to_string(value) + " is not a valid " + name);
        return static_cast<Enum>(value);
    };
    // Replaced, not overloaded: the constructors pybind11 made take any integer.
    py::delattr(type, "__init__");
    type.def(py::init(checked), py::arg("value"));
    type.attr("__setstate__") = py::cpp_function(
        [checked](py::detail::value_and_holder& v_h, Scalar state) {
            py::detail::initimpl::setstate<py::class_<Enum>>(v_h, checked(state),
                                                             Py_TYPE(v_h.inst) != v_h.type->type);
        },
        py::detail::is_new_style_constructor(), py::name("__setstate__"), py::is_method(type), py::arg("state"),
        py::pos_only());
}
