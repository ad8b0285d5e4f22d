#include "attached_database.h"

#include <unordered_map>
#include <utility>

namespace orvane {

namespace {

struct Hold {
    pybind11::object watch;  // weak reference whose callback forgets the hold
    std::shared_ptr<const BearoffDB> db;
};

// Guarded by the interpreter lock; never destroyed, as holds may outlive the
// module's other statics at exit.
std::unordered_map<PyObject*, Hold>& holds() {
    static auto* table = new std::unordered_map<PyObject*, Hold>();
    return *table;
}

}  // namespace

void hold_while_attached(pybind11::handle strategy, std::shared_ptr<const BearoffDB> db) {
    auto& table = holds();
    PyObject* const key = strategy.ptr();
    const auto found = table.find(key);
    if (found != table.end()) {
        Hold dropped = std::move(found->second);
        if (db) {
            found->second = Hold{std::move(dropped.watch), std::move(db)};
        } else {
            table.erase(found);
        }
        return;  // `dropped` goes here, after the table is consistent again
    }
    if (!db) return;
    // Called while the object is being destroyed, before its address can be reused.
    pybind11::cpp_function forget([key](pybind11::handle) { holds().erase(key); });
    table.emplace(key, Hold{pybind11::weakref(strategy, forget), std::move(db)});
}

}  // namespace orvane
