#pragma once
// The probs-and-equity dictionary returned by the evaluate_board methods.

#include <pybind11/pybind11.h>

#include "strategy.h"

namespace orvane {

// Keys "probs" (list of 5 floats) then "equity": the cubeless equity in double
// precision, summed left to right as 2 p0 - 1 + p1 - p3 + p2 - p4.
inline pybind11::dict probs_equity_dict(const Probs& p) {
    double e = 2.0 * double(p[0]);
    e -= 1.0;
    e += double(p[1]);
    e -= double(p[3]);
    e += double(p[2]);
    e -= double(p[4]);
    pybind11::list probs;
    for (float v : p) probs.append(double(v));
    pybind11::dict d;
    d["probs"] = probs;
    d["equity"] = e;
    return d;
}

}  // namespace orvane
