/*
 * Binds NeuralNetwork with a shared_ptr holder, so a network made in Python can be handed to
 * NNStrategy, whose constructor takes it by shared_ptr.
 */
#include <pybind11/stl.h>

#include <memory>
#include <string>

#include "network.h"
#include "registration.h"

using orvane::NeuralNetwork;

void register_single_networks(py::module_& m) {
    // compute_equity is bound as static, so Python calls it on the class without an instance.
    py::class_<NeuralNetwork, std::shared_ptr<NeuralNetwork>>(m, "NeuralNetwork")
        .def(py::init<int, int, float, unsigned>(), py::arg("n_hidden") = 120, py::arg("n_inputs") = 196,
             py::arg("eps") = 0.1f, py::arg("seed") = 42u)
        .def("save_weights", &NeuralNetwork::save_weights)
        .def("load_weights", &NeuralNetwork::load_weights)
        .def("n_hidden", &NeuralNetwork::n_hidden)
        .def("n_inputs", &NeuralNetwork::n_inputs)
        .def_static("compute_equity", &NeuralNetwork::compute_equity);
}
