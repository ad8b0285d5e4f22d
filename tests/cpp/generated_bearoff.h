#pragma once
// The generated bear-off database, made once per test process (generating it
// takes about a second) and shared by every test that needs it. Never freed:
// a forked child or a late static destructor may still read it.

#include "bearoff.h"

namespace orvane::testing_fixtures {

inline const BearoffDB& generated_bearoff_db() {
    static const auto* db = [] {
        auto* d = new BearoffDB();
        d->generate();
        return d;
    }();
    return *db;
}

}  // namespace orvane::testing_fixtures
