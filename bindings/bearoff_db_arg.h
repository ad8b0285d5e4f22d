#pragma once
// A bearoff database taken as an argument by functions that the module
// registers before the BearoffDB class. The binding library names a
// parameter's type when the function is registered, so a plain
// std::shared_ptr<BearoffDB> would show its C++ name in those signatures; this
// wrapper converts exactly like it but carries the Python name.

#include <pybind11/pybind11.h>

#include <memory>

#include "bearoff.h"

namespace orvane {

struct BearoffDbArg {
    std::shared_ptr<BearoffDB> db;

    operator const std::shared_ptr<BearoffDB>&() const { return db; }
};

}  // namespace orvane

namespace pybind11::detail {

template <>
struct type_caster<orvane::BearoffDbArg> {
    PYBIND11_TYPE_CASTER(orvane::BearoffDbArg, const_name("orvane_native.BearoffDB"));

    // The holder's own caster decides, None included, so overloads resolve as before.
    bool load(handle src, bool convert) {
        make_caster<std::shared_ptr<orvane::BearoffDB>> holder;
        if (!holder.load(src, convert)) return false;
        value.db = cast_op<const std::shared_ptr<orvane::BearoffDB>&>(holder);
        return true;
    }

    static handle cast(const orvane::BearoffDbArg& src, return_value_policy policy, handle parent) {
        return make_caster<std::shared_ptr<orvane::BearoffDB>>::cast(src.db, policy, parent);
    }
};

}  // namespace pybind11::detail
