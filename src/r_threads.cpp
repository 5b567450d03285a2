// Chunks of genes fitted in a pool of native threads over the core. R's
// thread takes every pointer, allocates every result vector and keeps them
// alive; the workers only read and write those arrays and never call R.
// Chunks are queued: R's thread submits the next chunk before it collects
// the last, so the workers fit one chunk while R stores the one before.
// Each gene's messages are kept by its own collecting receiver and replayed
// on R's thread, gene by gene, when its chunk is collected.

#include "r_threads.h"

#include "core/expression_level.h"
#include "quorvel_init.h"

#include <R_ext/Rdynload.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

struct Message {
    bool warning;
    std::string text;
};

// One gene's messages, in the order the core raised them.
class GeneMessages : public quorvel::Sink {
public:
    std::vector<Message> messages;
    void warning(const std::string& text) override { messages.push_back({true, text}); }
    void console(const std::string& line) override { messages.push_back({false, line}); }
};

// The counts of one chunk: genes as rows of a dense matrix (double or
// integer), or as the columns of a compressed sparse cells x genes matrix.
struct ChunkJob {
    int n = 0;
    bool sparse = false;
    const double* dense_real = nullptr;
    const int* dense_int = nullptr;
    const int* p = nullptr;
    const int* i = nullptr;
    const double* x_real = nullptr;
    const int* x_int = nullptr;
    // The genes in the order they are handed out (costliest first).
    std::vector<int> order;
    // Genes whose fit throws instead, for the tests of a failing fit.
    std::vector<int> faults;

    // Results, allocated and kept alive by R's thread (see `keep`).
    SEXP keep = R_NilValue;
    double *mu = nullptr, *var_mu = nullptr, *var = nullptr;
    double *delta = nullptr, *var_delta = nullptr, *lik = nullptr, *var_k = nullptr;
    std::vector<GeneMessages> messages;

    // Guarded by the engine's mutex.
    int handed = 0;
    int finished = 0;
    // The first gene (in gene order) whose fit threw, and what it threw;
    // genes after it need no fit, as the chunk fails with it.
    int failed = -1;
    std::string failure;
};

// One thread's arrays for the gene it fits: its counts and the core's
// outputs, reused gene after gene.
struct Buffers {
    std::vector<double> counts, delta, var_delta, lik, var_k;
    Buffers(int n_cells, int bins)
        : counts(static_cast<std::size_t>(n_cells)),
          delta(counts.size()),
          var_delta(counts.size()),
          lik(static_cast<std::size_t>(std::max(bins, 0))),
          var_k(lik.size()) {}
};

class Engine {
public:
    Engine(const double* cell_totals, int n_cells, double var_min, double var_max, int bin_count,
           double prior_a, double prior_b, const quorvel::Options& options, int threads)
        : cell_totals_(cell_totals),
          n_cells_(n_cells),
          var_min_(var_min),
          var_max_(var_max),
          bin_count_(bin_count),
          prior_a_(prior_a),
          prior_b_(prior_b),
          options_(options),
          counters_(threads) {
        // Allocated here, where running out of memory is an R error, not in
        // the threads.
        buffers_.reserve(threads);
        for (int t = 0; t < threads; ++t) buffers_.emplace_back(n_cells, bin_count);
        workers_.reserve(threads);
        try {
            for (int t = 0; t < threads; ++t) workers_.emplace_back([this, t] { work(t); });
        } catch (...) {
            // The threads started are joined before the error reaches R.
            stop();
            throw;
        }
    }

    ~Engine() { stop(); }

    void submit(std::unique_ptr<ChunkJob> job) {
        std::lock_guard<std::mutex> lock(mutex_);
        jobs_.push_back(std::move(job));
        more_.notify_all();
    }

    bool pending() const { return !jobs_.empty(); }

    // Waits for the oldest chunk; polls `interrupted` about every 100 ms and
    // returns NULL (the workers stopped) if it says so.
    template <typename Poll>
    std::unique_ptr<ChunkJob> collect(Poll interrupted) {
        std::unique_lock<std::mutex> lock(mutex_);
        ChunkJob* job = jobs_.front().get();
        while (job->finished < job->n) {
            done_.wait_for(lock, std::chrono::milliseconds(100));
            if (job->finished < job->n) {
                lock.unlock();
                const bool stop_now = interrupted();
                lock.lock();
                if (stop_now) {
                    lock.unlock();
                    stop();
                    return nullptr;
                }
            }
        }
        std::unique_ptr<ChunkJob> out = std::move(jobs_.front());
        jobs_.pop_front();
        return out;
    }

    // Stops the workers between genes and joins them; the chunks not
    // collected stay with the engine until it is deleted.
    void stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
            more_.notify_all();
        }
        for (std::thread& w : workers_) {
            if (w.joinable()) w.join();
        }
    }

    // Every thread's counters merged; only once the workers are joined.
    quorvel::Counters counters() const {
        quorvel::Counters all;
        for (const quorvel::Counters& c : counters_) all.add(c);
        return all;
    }

    std::deque<std::unique_ptr<ChunkJob>>& jobs() { return jobs_; }
    int bin_count() const { return bin_count_; }
    bool per_cell() const { return options_.per_cell; }

private:
    void work(int t) {
        Buffers& b = buffers_[static_cast<std::size_t>(t)];
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            ChunkJob* job = nullptr;
            int gene = -1;
            while (!stopping_) {
                for (auto& j : jobs_) {
                    // Genes after a chunk's first failure are passed over.
                    while (j->handed < j->n) {
                        const int g = j->order[j->handed++];
                        if (j->failed >= 0 && g > j->failed) {
                            if (++j->finished == j->n) done_.notify_all();
                            continue;
                        }
                        job = j.get();
                        gene = g;
                        break;
                    }
                    if (job) break;
                }
                if (job) break;
                done_.notify_all();
                more_.wait(lock);
            }
            if (!job) return;
            lock.unlock();
            std::string failure;
            bool threw = false;
            try {
                fit(*job, gene, b.counts, b.delta, b.var_delta, b.lik, b.var_k, counters_[t]);
            } catch (const std::exception& e) {
                threw = true;
                failure = e.what();
            } catch (...) {
                threw = true;
                failure = "c++ exception (unknown reason)";
            }
            lock.lock();
            if (threw && (job->failed < 0 || gene < job->failed)) {
                job->failed = gene;
                job->failure = failure;
            }
            if (++job->finished == job->n) done_.notify_all();
        }
    }

    void fit(ChunkJob& job, int g, std::vector<double>& counts, std::vector<double>& delta,
             std::vector<double>& var_delta, std::vector<double>& lik, std::vector<double>& var_k,
             quorvel::Counters& counters) {
        const std::size_t n = static_cast<std::size_t>(job.n);
        const std::size_t n_cells = counts.size();
        if (job.sparse) {
            std::fill(counts.begin(), counts.end(), 0.0);
            for (int at = job.p[g]; at < job.p[g + 1]; ++at) {
                counts[static_cast<std::size_t>(job.i[at])] =
                    job.x_real ? job.x_real[at] : int_value(job.x_int[at]);
            }
        } else if (job.dense_real) {
            for (std::size_t c = 0; c < n_cells; ++c) counts[c] = job.dense_real[g + c * n];
        } else {
            for (std::size_t c = 0; c < n_cells; ++c)
                counts[c] = int_value(job.dense_int[g + c * n]);
        }
        std::fill(delta.begin(), delta.end(), 0.0);
        std::fill(var_delta.begin(), var_delta.end(), 0.0);
        std::fill(lik.begin(), lik.end(), 0.0);
        std::fill(var_k.begin(), var_k.end(), 0.0);
        const quorvel::GeneInput input{counts.data(), static_cast<std::int64_t>(n_cells),
                                       cell_totals_,  n_cells_,
                                       var_min_,      var_max_,
                                       bin_count_,    prior_a_,
                                       prior_b_};
        quorvel::GeneResult result;
        if (options_.per_cell) {
            result.delta = delta.data();
            result.var_delta = var_delta.data();
        }
        result.lik = lik.data();
        result.var_k = var_k.data();
        GeneMessages& messages = job.messages[static_cast<std::size_t>(g)];
        if (std::find(job.faults.begin(), job.faults.end(), g) != job.faults.end()) {
            messages.console("injected fault in gene " + std::to_string(g + 1));
            throw std::runtime_error("injected fault");
        }
        quorvel::infer_gene(input, &result, messages, options_, &counters);
        job.mu[g] = result.mu;
        job.var_mu[g] = result.var_mu;
        job.var[g] = result.var;
        if (options_.per_cell) {
            for (std::size_t c = 0; c < n_cells; ++c) {
                job.delta[g + c * n] = delta[c];
                job.var_delta[g + c * n] = var_delta[c];
            }
        }
        for (std::size_t k = 0; k < lik.size(); ++k) job.lik[g + k * n] = lik[k];
        // The grid is the chunk's first gene's, as every gene's is the same.
        if (g == 0) std::copy(var_k.begin(), var_k.end(), job.var_k);
    }

    // As R's as.double() converts an integer count.
    double int_value(int v) const { return v == na_integer_ ? na_real_ : static_cast<double>(v); }

    const double* cell_totals_;
    int n_cells_;
    double var_min_, var_max_;
    int bin_count_;
    double prior_a_, prior_b_;
    quorvel::Options options_;
    std::vector<quorvel::Counters> counters_;
    std::vector<Buffers> buffers_;
    // Read here, on R's thread, so that no worker reads R's globals.
    const double na_real_ = NA_REAL;
    const int na_integer_ = NA_INTEGER;

    std::mutex mutex_;
    std::condition_variable more_, done_;
    std::deque<std::unique_ptr<ChunkJob>> jobs_;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

// The engine and what it reads, kept alive together.
struct Handle {
    std::unique_ptr<Engine> engine;
    SEXP cell_totals = R_NilValue;
    // Off for a second fit of genes whose first fit wrote their lines.
    bool console_lines = true;
};

void release_jobs(Engine& engine) {
    for (auto& job : engine.jobs()) R_ReleaseObject(job->keep);
    engine.jobs().clear();
}

// Stops the workers and lets go of what they read; also the finalizer of a
// handle R drops without closing it.
void close_handle(Handle* h) {
    if (!h) return;
    if (h->engine) {
        h->engine->stop();
        quorvel::add_binding_counters(h->engine->counters());
        release_jobs(*h->engine);
        h->engine.reset();
    }
    if (h->cell_totals != R_NilValue) {
        R_ReleaseObject(h->cell_totals);
        h->cell_totals = R_NilValue;
    }
}

void finalize_handle(SEXP ptr) {
    Handle* h = static_cast<Handle*>(R_ExternalPtrAddr(ptr));
    close_handle(h);
    delete h;
    R_ClearExternalPtr(ptr);
}

SEXP element(SEXP list, const char* name) {
    SEXP names = Rf_getAttrib(list, R_NamesSymbol);
    for (R_xlen_t k = 0; k < Rf_xlength(list); ++k) {
        if (std::strcmp(CHAR(STRING_ELT(names, k)), name) == 0) return VECTOR_ELT(list, k);
    }
    return R_NilValue;
}

double number(SEXP list, const char* name) {
    SEXP x = element(list, name);
    if (Rf_xlength(x) != 1) Rcpp::stop("internal: '%s' must be a single number", name);
    return Rf_asReal(x);
}

// The core's switches: the binding's hooks, overridden by the options
// list's logical elements of the same names.
quorvel::Options core_options(SEXP options) {
    quorvel::Options o = quorvel::binding_options();
    SEXP x;
    if ((x = element(options, "exact_only")) != R_NilValue) o.exact_only = Rf_asLogical(x) == 1;
    if ((x = element(options, "check_bounds")) != R_NilValue)
        o.check_bounds = Rf_asLogical(x) == 1;
    // Off: summaries only, no per-cell arrays at all.
    if ((x = element(options, "per_cell")) != R_NilValue) o.per_cell = Rf_asLogical(x) != 0;
    return o;
}

Handle* handle_of(SEXP ptr) {
    Handle* h = TYPEOF(ptr) == EXTPTRSXP ? static_cast<Handle*>(R_ExternalPtrAddr(ptr)) : nullptr;
    if (!h || !h->engine) Rcpp::stop("internal: the thread engine is closed");
    return h;
}

SEXP open(SEXP args) {
    SEXP cell_totals = element(args, "cell_totals");
    SEXP params = element(args, "params");
    SEXP options = element(args, "options");
    if (TYPEOF(cell_totals) != REALSXP) Rcpp::stop("internal: 'cell_totals' must be double");
    if (Rf_xlength(cell_totals) > INT32_MAX) Rcpp::stop("internal: too many cells");
    const int threads = static_cast<int>(number(options, "threads"));
    if (threads < 1) Rcpp::stop("internal: 'threads' must be at least 1");
    std::unique_ptr<Handle> h(new Handle());
    SEXP console = element(options, "console");
    h->console_lines = console == R_NilValue || Rf_asLogical(console) != 0;
    R_PreserveObject(cell_totals);
    h->cell_totals = cell_totals;
    try {
        h->engine.reset(new Engine(REAL(cell_totals), static_cast<int>(Rf_xlength(cell_totals)),
                                   number(params, "var_min"), number(params, "var_max"),
                                   static_cast<int>(number(params, "bin_count")),
                                   number(params, "prior_a"), number(params, "prior_b"),
                                   core_options(options), threads));
    } catch (...) {
        R_ReleaseObject(cell_totals);
        throw;
    }
    SEXP ptr = PROTECT(R_MakeExternalPtr(h.release(), R_NilValue, R_NilValue));
    R_RegisterCFinalizerEx(ptr, finalize_handle, TRUE);
    UNPROTECT(1);
    return ptr;
}

SEXP alloc_zero(R_xlen_t n, R_xlen_t cols = -1) {
    SEXP x = cols < 0 ? Rf_allocVector(REALSXP, n) : Rf_allocMatrix(REALSXP, n, cols);
    const R_xlen_t len = Rf_xlength(x);
    if (len > 0) std::memset(REAL(x), 0, sizeof(double) * static_cast<std::size_t>(len));
    return x;
}

// A chunk: list(n, data = matrix | list(p, i, x), order, faults); the kept list
// holds its inputs and results: data, mu, var_mu, var, delta, var_delta,
// lik, var_k.
SEXP submit(SEXP ptr, SEXP chunk) {
    Handle* h = handle_of(ptr);
    const int n = static_cast<int>(number(chunk, "n"));
    const R_xlen_t n_cells = Rf_xlength(h->cell_totals);
    SEXP data = element(chunk, "data");
    SEXP order = element(chunk, "order");
    const int bins = h->engine->bin_count();
    const bool per_cell = h->engine->per_cell();
    std::unique_ptr<ChunkJob> job(new ChunkJob());
    job->n = n;
    if (TYPEOF(order) != INTSXP || Rf_xlength(order) != n)
        Rcpp::stop("internal: 'order' must be %d integers", n);
    job->order.assign(INTEGER(order), INTEGER(order) + n);
    SEXP faults = element(chunk, "faults");
    if (TYPEOF(faults) == INTSXP) {
        for (R_xlen_t k = 0; k < Rf_xlength(faults); ++k) job->faults.push_back(INTEGER(faults)[k] - 1);
    }
    std::vector<bool> seen(static_cast<std::size_t>(n), false);
    for (int& g : job->order) {
        --g;
        if (g < 0 || g >= n || seen[static_cast<std::size_t>(g)])
            Rcpp::stop("internal: 'order' is not a permutation");
        seen[static_cast<std::size_t>(g)] = true;
    }
    if (TYPEOF(data) == VECSXP) {
        SEXP p = element(data, "p"), i = element(data, "i"), x = element(data, "x");
        if (TYPEOF(p) != INTSXP || TYPEOF(i) != INTSXP || Rf_xlength(p) != n + 1 ||
            (TYPEOF(x) != REALSXP && TYPEOF(x) != INTSXP) || Rf_xlength(i) != Rf_xlength(x))
            Rcpp::stop("internal: malformed sparse chunk");
        const int* pp = INTEGER(p);
        const int* ii = INTEGER(i);
        if (pp[0] != 0 || pp[n] != Rf_xlength(i)) Rcpp::stop("internal: malformed sparse chunk");
        for (int g = 0; g < n; ++g) {
            if (pp[g + 1] < pp[g]) Rcpp::stop("internal: malformed sparse chunk");
        }
        for (R_xlen_t k = 0; k < Rf_xlength(i); ++k) {
            if (ii[k] < 0 || ii[k] >= n_cells) Rcpp::stop("internal: malformed sparse chunk");
        }
        job->sparse = true;
        job->p = pp;
        job->i = ii;
        if (TYPEOF(x) == REALSXP) job->x_real = REAL(x);
        else job->x_int = INTEGER(x);
    } else if ((TYPEOF(data) == REALSXP || TYPEOF(data) == INTSXP || TYPEOF(data) == LGLSXP) &&
               Rf_xlength(data) == static_cast<R_xlen_t>(n) * n_cells) {
        if (TYPEOF(data) == REALSXP) job->dense_real = REAL(data);
        else job->dense_int = TYPEOF(data) == INTSXP ? INTEGER(data) : LOGICAL(data);
    } else {
        Rcpp::stop("internal: malformed dense chunk");
    }
    // R's allocation errors unwind as C++ exceptions, releasing the job.
    SEXP keep = PROTECT(Rcpp::unwindProtect([&]() -> SEXP {
        SEXP kept = PROTECT(Rf_allocVector(VECSXP, 8));
        SET_VECTOR_ELT(kept, 0, data);
        for (int k = 1; k <= 3; ++k) SET_VECTOR_ELT(kept, k, alloc_zero(n));
        // Summaries only: delta and var_delta come back as NULL.
        if (per_cell) {
            SET_VECTOR_ELT(kept, 4, alloc_zero(n, n_cells));
            SET_VECTOR_ELT(kept, 5, alloc_zero(n, n_cells));
        }
        SET_VECTOR_ELT(kept, 6, alloc_zero(n, bins));
        SET_VECTOR_ELT(kept, 7, alloc_zero(bins));
        UNPROTECT(1);
        return kept;
    }));
    job->mu = REAL(VECTOR_ELT(keep, 1));
    job->var_mu = REAL(VECTOR_ELT(keep, 2));
    job->var = REAL(VECTOR_ELT(keep, 3));
    if (per_cell) {
        job->delta = REAL(VECTOR_ELT(keep, 4));
        job->var_delta = REAL(VECTOR_ELT(keep, 5));
    }
    job->lik = REAL(VECTOR_ELT(keep, 6));
    job->var_k = REAL(VECTOR_ELT(keep, 7));
    job->messages.resize(static_cast<std::size_t>(n));
    R_PreserveObject(keep);
    UNPROTECT(1);
    job->keep = keep;
    h->engine->submit(std::move(job));
    return R_NilValue;
}

void check_interrupt(void*) { R_CheckUserInterrupt(); }

// The oldest chunk's results: list(mu, var_mu, var, delta, var_delta, lik,
// var_k, warnings, failed, failure). `warnings` holds per gene its
// distinct warnings joined by "; ", or NA; `failed` the first gene whose
// fit threw (1-based, or NA) and `failure` what it threw. Console lines are
// written here, gene by gene, up to that gene.
SEXP collect(SEXP ptr) {
    Handle* h = handle_of(ptr);
    if (!h->engine->pending()) Rcpp::stop("internal: no chunk to collect");
    std::unique_ptr<ChunkJob> job = h->engine->collect(
        [] { return R_ToplevelExec(check_interrupt, nullptr) == FALSE; });
    if (!job) {
        close_handle(h);
        throw Rcpp::internal::InterruptedException();
    }
    SEXP keep = job->keep;
    PROTECT(keep);
    R_ReleaseObject(keep);
    const int last = job->failed >= 0 ? job->failed : job->n - 1;
    SEXP warnings = PROTECT(Rf_allocVector(STRSXP, job->n));
    for (int g = 0; g < job->n; ++g) SET_STRING_ELT(warnings, g, NA_STRING);
    for (int g = 0; g <= last; ++g) {
        std::vector<std::string> seen;
        std::string joined;
        for (const Message& m : job->messages[static_cast<std::size_t>(g)].messages) {
            if (!m.warning) {
                if (h->console_lines) Rcpp::Rcerr << m.text << std::endl;
            } else if (g != job->failed &&
                       std::find(seen.begin(), seen.end(), m.text) == seen.end()) {
                if (!seen.empty()) joined += "; ";
                joined += m.text;
                seen.push_back(m.text);
            }
        }
        if (!seen.empty()) SET_STRING_ELT(warnings, g, Rf_mkChar(joined.c_str()));
    }
    const char* labels[10] = {"mu",   "var_mu", "var",      "delta",  "var_delta",
                              "lik",  "var_k",  "warnings", "failed", "failure"};
    SEXP out = PROTECT(Rf_allocVector(VECSXP, 10));
    SEXP names = PROTECT(Rf_allocVector(STRSXP, 10));
    for (int k = 0; k < 7; ++k) SET_VECTOR_ELT(out, k, VECTOR_ELT(keep, k + 1));
    SET_VECTOR_ELT(out, 7, warnings);
    SET_VECTOR_ELT(out, 8, Rf_ScalarInteger(job->failed >= 0 ? job->failed + 1 : NA_INTEGER));
    SET_VECTOR_ELT(out, 9, Rf_mkString(job->failure.c_str()));
    for (int k = 0; k < 10; ++k) SET_STRING_ELT(names, k, Rf_mkChar(labels[k]));
    Rf_setAttrib(out, R_NamesSymbol, names);
    UNPROTECT(4);
    return out;
}

}  // namespace

extern "C" SEXP _Quorvel_threads(SEXP op, SEXP engine, SEXP args) {
    BEGIN_RCPP
    Rcpp::RNGScope rng_scope;
    if (TYPEOF(op) != STRSXP || Rf_xlength(op) != 1) Rcpp::stop("internal: bad operation");
    const std::string what = CHAR(STRING_ELT(op, 0));
    if (what == "open") return open(args);
    if (what == "submit") return submit(engine, args);
    if (what == "collect") return collect(engine);
    if (what == "close") {
        if (TYPEOF(engine) == EXTPTRSXP) close_handle(static_cast<Handle*>(R_ExternalPtrAddr(engine)));
        return R_NilValue;
    }
    Rcpp::stop("internal: unknown operation '%s'", what.c_str());
    END_RCPP
}
