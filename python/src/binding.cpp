// The Python binding: one gene per call, on numpy arrays, with the GIL
// released while the core runs so that threads fit genes at once. The
// core's warnings and console lines are kept in order in a per-call sink and
// handed back with the numbers; the Python side replays them after the gene,
// so a call never touches Python objects while the GIL is released.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "call_context.h"
#include "expression_level.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace {

using Message = std::pair<std::string, std::string>;  // ("warning" | "console", text)

class CollectingSink : public quorvel::Sink {
public:
    std::vector<Message> messages;
    void warning(const std::string& text) override { messages.emplace_back("warning", text); }
    void console(const std::string& line) override { messages.emplace_back("console", line); }
};

// Messages raised outside any call's scope (none are expected) are dropped,
// as the core does before a default sink is set; set one anyway so that
// nothing relies on that.
class DroppingSink : public quorvel::Sink {
public:
    void warning(const std::string&) override {}
    void console(const std::string&) override {}
};

using InArray = py::array_t<double, py::array::c_style | py::array::forcecast>;
using OutArray = py::array_t<double, py::array::c_style>;

double* writable(OutArray& a, py::ssize_t n, const char* what) {
    if (a.ndim() != 1 || a.shape(0) != n) {
        throw py::value_error(std::string(what) + " must be a 1-d float64 array of length " +
                              std::to_string(n));
    }
    if (!a.writeable()) throw py::value_error(std::string(what) + " is read-only");
    return a.mutable_data();
}

// Fits one gene into caller-owned rows (taken as they are, never converted,
// so that what the core writes lands in them); returns (mu, var_mu, var, messages).
// Without per_cell the gene stops once its bins are weighed, and delta and
// var_delta are neither checked nor written.
py::tuple fit_gene(InArray gene_counts, InArray cell_totals, double var_min, double var_max,
                   int bin_count, double prior_a, double prior_b, OutArray delta,
                   OutArray var_delta, OutArray lik, OutArray var_k, bool exact_only,
                   bool per_cell) {
    if (gene_counts.ndim() != 1 || cell_totals.ndim() != 1) {
        throw py::value_error("gene_counts and cell_totals must be 1-d");
    }
    if (bin_count < 0) throw py::value_error("bin_count must not be negative");
    const py::ssize_t n = cell_totals.shape(0);
    if (n > INT32_MAX) throw py::value_error("too many cells for one call");
    quorvel::GeneInput input;
    input.gene_counts = gene_counts.data();
    input.gene_count_length = static_cast<std::int64_t>(gene_counts.shape(0));
    input.cell_totals = cell_totals.data();
    input.cell_count = static_cast<int>(n);
    input.var_min = var_min;
    input.var_max = var_max;
    input.bin_count = bin_count;
    input.prior_a = prior_a;
    input.prior_b = prior_b;
    quorvel::GeneResult result;
    if (per_cell) {
        result.delta = writable(delta, n, "delta");
        result.var_delta = writable(var_delta, n, "var_delta");
    }
    result.lik = writable(lik, bin_count, "lik");
    result.var_k = writable(var_k, bin_count, "var_k");
    quorvel::Options options;
    options.exact_only = exact_only;
    options.per_cell = per_cell;
    CollectingSink sink;
    {
        py::gil_scoped_release release;
        quorvel::infer_gene(input, &result, sink, options, nullptr);
    }
    py::list messages;
    for (const Message& m : sink.messages) messages.append(py::make_tuple(m.first, m.second));
    return py::make_tuple(result.mu, result.var_mu, result.var, messages);
}

}  // namespace

PYBIND11_MODULE(_core, m) {
    m.doc() = "Quorvel's numerical core: the inference of one gene.";
    static DroppingSink dropping;
    quorvel::set_default_sink(&dropping);
    m.def("fit_gene", &fit_gene, py::arg("gene_counts"), py::arg("cell_totals"),
          py::arg("var_min"), py::arg("var_max"), py::arg("bin_count"), py::arg("prior_a"),
          py::arg("prior_b"), py::arg("delta").noconvert(), py::arg("var_delta").noconvert(),
          py::arg("lik").noconvert(), py::arg("var_k").noconvert(), py::arg("exact_only") = false,
          py::arg("per_cell") = true,
          "Fits one gene, unchecked, as R's native routine does: writes delta and var_delta "
          "(one value per cell) and lik and var_k (one per bin) and returns (mu, var_mu, var, "
          "messages), the messages being the core's (kind, text) pairs in the order raised. "
          "With per_cell=False the gene stops once its bins are weighed: delta and var_delta "
          "are left alone, and the rest is as with per_cell=True.");
}
