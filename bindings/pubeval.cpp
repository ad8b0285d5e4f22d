#include "pubeval.h"

#include "registration.h"

void register_pubeval(py::module_& m) {
    using orvane::PubEval;
    py::enum_<PubEval::WeightSource>(m, "PubEvalWeights")
        .value("TESAURO", PubEval::TESAURO)
        .value("LISTNET", PubEval::LISTNET);

    py::class_<PubEval>(m, "PubEval")
        .def(py::init<PubEval::WeightSource>(), py::arg("weights") = PubEval::TESAURO);
}
