#include "play_dicts.h"

#include <string>

namespace py = pybind11;

namespace orvane {

namespace {

// Takes ownership of a new reference, failing with the pending Python error.
py::object owned(PyObject* o) {
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}

py::object float_object(double v) { return owned(PyFloat_FromDouble(v)); }

template <class Values>
py::object list_of(const Values& values) {
    py::object list = owned(PyList_New(Py_ssize_t(values.size())));
    Py_ssize_t i = 0;
    for (const auto v : values) {
        PyObject* item = nullptr;
        if constexpr (std::is_floating_point_v<std::decay_t<decltype(v)>>)
            item = PyFloat_FromDouble(double(v));
        else
            item = PyLong_FromLong(long(v));
        if (!item) throw py::error_already_set();
        PyList_SET_ITEM(list.ptr(), i++, item);  // steals the item
    }
    return list;
}

void set(const py::object& dict, const py::str& key, const py::object& value) {
    if (PyDict_SetItem(dict.ptr(), key.ptr(), value.ptr()) != 0) throw py::error_already_set();
}

// Pauses the cyclic garbage collector: the many new containers would trigger
// collections that walk every live object, while nothing built here can form
// a cycle.
class GcPause {
public:
    GcPause() : was_enabled_(PyGC_Disable()) {}
    ~GcPause() {
        if (was_enabled_) PyGC_Enable();
    }
    GcPause(const GcPause&) = delete;
    GcPause& operator=(const GcPause&) = delete;

private:
    int was_enabled_;
};

struct MoveKeys {
    py::str board{"board"}, equity{"equity"}, cubeless_equity{"cubeless_equity"}, probs{"probs"},
        equity_diff{"equity_diff"}, eval_level{"eval_level"}, moves{"moves"};
};

}  // namespace

py::list checker_play_dicts(const std::vector<std::vector<CheckerPlayCandidate>>& lists, int n_plies) {
    const GcPause pause;
    const MoveKeys k;
    const py::str one_ply("1-ply");
    const py::str deep(std::to_string(n_plies) + "-ply");
    py::list out(lists.size());
    for (size_t i = 0; i < lists.size(); ++i) {
        const auto& plays = lists[i];
        py::list moves(plays.size());
        for (size_t j = 0; j < plays.size(); ++j) {
            const CheckerPlayCandidate& c = plays[j];
            // Sized for its six keys: a plain new dictionary grows at the sixth.
            py::object move = owned(_PyDict_NewPresized(6));
            set(move, k.board, list_of(c.board));
            set(move, k.equity, float_object(double(c.equity)));
            set(move, k.cubeless_equity, float_object(double(c.cubeless_equity)));
            set(move, k.probs, list_of(c.probs));
            set(move, k.equity_diff, float_object(double(c.equity - plays.front().equity)));
            set(move, k.eval_level, c.rescored ? deep : one_ply);
            moves[j] = std::move(move);
        }
        py::object item = owned(PyDict_New());
        set(item, k.moves, moves);
        out[i] = std::move(item);
    }
    return out;
}

}  // namespace orvane
