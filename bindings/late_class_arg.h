#pragma once
// Arguments of a bound class taken by functions that the module registers
// before that class. The binding library names a parameter's type when the
// function is registered, so a plain parameter would show the C++ name in
// those signatures; these wrappers convert exactly like the plain type but
// carry the Python name.

#include <pybind11/pybind11.h>

#include <memory>

#include "bearoff.h"
#include "cube.h"

namespace orvane {

template <class T, class Name>
struct LateClassArg {
    T value;

    operator const T&() const { return value; }
};

struct BearoffDbName {
    static constexpr auto name = pybind11::detail::const_name("orvane_native.BearoffDB");
};
struct CubeOwnerName {
    static constexpr auto name = pybind11::detail::const_name("orvane_native.CubeOwner");
};

using BearoffDbArg = LateClassArg<std::shared_ptr<BearoffDB>, BearoffDbName>;
using CubeOwnerArg = LateClassArg<CubeOwner, CubeOwnerName>;

}  // namespace orvane

namespace pybind11::detail {

template <class T, class Name>
struct type_caster<orvane::LateClassArg<T, Name>> {
    using Arg = orvane::LateClassArg<T, Name>;
    PYBIND11_TYPE_CASTER(Arg, Name::name);

    // The plain type's own caster decides, None included, so overloads resolve as before.
    bool load(handle src, bool convert) {
        make_caster<T> plain;
        if (!plain.load(src, convert)) return false;
        value.value = cast_op<const T&>(plain);
        return true;
    }

    static handle cast(const Arg& src, return_value_policy policy, handle parent) {
        return make_caster<T>::cast(src.value, policy, parent);
    }
};

}  // namespace pybind11::detail
