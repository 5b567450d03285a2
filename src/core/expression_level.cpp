// The driver reads in three stages, each over plain arrays:
//   scan_bins      fits the bins in ascending order (each fit starts from the
//                  previous bin's offset) and keeps per-bin scalars only:
//                  offset, S_k, mean and log-likelihood; a bin whose
//                  certified likelihood bound proves its weight 0 never
//                  takes its exact likelihood pass, and bins past the
//                  weighted range proven weight 0 at every offset their
//                  fit could land on take no fit (weightless_tail.h);
//   weigh_bins     turns the log-likelihoods into weights and forms the
//                  gene's three summaries;
//   finish_cells   forms every cell's log-fold change and its variance in
//                  blocks: a cell's fraction, log-fold change and variance in
//                  a bin are recomputed from the bin's offset with the very
//                  operations of the fit and the scan, so they carry the same
//                  bits, while working memory stays O(cells + bins x block);
//                  a zero-count cell's error bar in a bin is left out where
//                  its term provably rounds away in the cell's spread;
//                  a call for summaries only (Options::per_cell off) ends
//                  before it.
// No language's objects appear here: a binding hands in plain arrays and a
// sink, and owns the result arrays.

#include "expression_level.h"

#include "fast_bars.h"
#include "fast_fit.h"
#include "fits.h"
#include "half_rise.h"
#include "likelihood_bound.h"
#include "psi.h"
#include "weightless_tail.h"

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace {

// Start of the running maximum of the bin log-likelihoods: finite, so a grid
// whose every likelihood is NaN still yields NaN weights rather than a trap.
const double max_L_start = -1e100;
// exp(-745.2) and below round to +0; the margin covers the rounding of
// L_k - max L.
const double zero_weight_gap = 800.0;
// Cells finished together: two tables of bins x block doubles stay in cache.
const int cell_block = 256;
// Cells are grouped by count and total from this many on, and the groups
// are used where they spare at least a tenth of the cells.
const int group_min_cells = 256;
const double group_max_share = 0.9;
// Below this many cells a bin's likelihood pass costs about what its bound
// does: every bin takes the pass.
const int bound_min_cells = 256;
// Bins near the best so far are taken as weighted once the estimates of
// their log-likelihoods fall, or rise so slowly that the bins left could not
// add this share of zero_weight_gap at that pace (see scan_bins).
const double bound_skip_rise = 0.125;
// The fractions kept from the scan for the finish: at most this many
// doubles per cell (a fraction and a log-fold change for every bin of a
// 160-bin grid), and this many in all (32 MB). Recomputing a kept bin's
// fractions in the finish costs an exp and a W0 per key (measured -9 % on
// the zero-heavy gene at 10,000 cells for about 25 MB).
const std::size_t kept_max_per_cell = 320;
const std::size_t kept_max = std::size_t(1) << 22;
// And this many (128 MB) for all the calls of a process at once: with many
// threads, each would otherwise hold up to kept_max. Which bins are kept
// changes no result, only how much the finish recomputes.
const std::size_t kept_process_max = std::size_t(1) << 24;
std::atomic<std::size_t> kept_process_free{kept_process_max};

// Doubles of the process's share taken by one call, given back when it ends.
class KeptShare {
public:
    KeptShare() = default;
    KeptShare(const KeptShare&) = delete;
    KeptShare& operator=(const KeptShare&) = delete;
    ~KeptShare() {
        if (held_) kept_process_free.fetch_add(held_, std::memory_order_relaxed);
    }
    bool take(std::size_t n) {
        std::size_t free = kept_process_free.load(std::memory_order_relaxed);
        do {
            if (free < n) return false;
        } while (!kept_process_free.compare_exchange_weak(free, free - n,
                                                          std::memory_order_relaxed));
        held_ += n;
        return true;
    }

private:
    std::size_t held_ = 0;
};

const double nan_value = std::numeric_limits<double>::quiet_NaN();
// Above this weight a bin's error bars are all computed: a bar can be left
// out only where its term falls below half an ulp of the cell's spread,
// which needs w below 2^-52 of the spread over (d^2 + hi^2); testing the
// heavier bins would cost more than it ever spares.
const double bar_skip_weight = 1e-9;

// What every stage reads: the gene over its cells, with the counts padded to
// full length where gene_counts is short.
struct Gene {
    int N;                 // cells (length of cell_totals)
    std::int64_t G;        // length of gene_counts
    int covered;           // cells with a count of their own: min(G, N)
    const double* g;       // gene_counts as given
    const double* counts;  // N counts, the missing ones as 0
    const double* log_n;   // log of every cell total
    double T;              // total count plus prior_a
    double prior_b;
};

// What the scan keeps of each bin.
struct Bins {
    int K;
    double* var_k;  // candidate variances (a result vector)
    double* lik;    // log-likelihoods, then weights (a result vector)
    std::vector<double> offset;
    std::vector<double> S;
    std::vector<double> mu;
    // Whether every term the bin adds to a cell's summaries is finite, so
    // that a weight of exactly 0 makes it add exactly nothing; for a bin of
    // the exact pass, every term but the zero-count cells' error bars.
    std::vector<char> finite_terms;
    // Whether those error bars are still unproven finite (the exact pass
    // leaves them to the finish).
    std::vector<char> bars_unchecked;
    double max_L;
    // The fractions (one per key, or per cell without grouping) of bins
    // whose exact pass followed a certified fit, kept for the finish so it
    // need not recompute them: stored_at[k] indexes store, or is -1.
    std::vector<double> store;
    std::vector<std::ptrdiff_t> stored_at;
    std::size_t store_length = 0;  // of each kept bin's fractions
    KeptShare share;               // what store holds of the process's share
};

// Reading count i of a gene_counts vector shorter than cell_totals: warn as
// an out-of-range subscript, then read the missing count as 0.
inline double missing_count(std::int64_t i, std::int64_t size) {
    quorvel::raise_warning("subscript out of bounds (index %s >= vector size %s)", i, size);
    return 0.0;
}

// A bin's candidate variance: one bin has no step, its variance is the
// grid's start.
inline double bin_variance(int k, int K, double var_min, double log_step) {
    return (K == 1) ? var_min : var_min * std::exp(static_cast<double>(k) * log_step);
}

// The exact likelihood pass of one bin, over its fractions W at offset x:
// the log-likelihood L, 1 - s, and whether every term the bin adds to a
// cell's summaries is finite, the zero-count cells' error bars aside. Their
// proof, a call per zero-count cell, matters only where the bin's weight is
// exactly 0, which few bins of the exact pass have: such a bin is finished
// instead (its bars computed), which gives the same bits whether or not
// they are finite.
struct BinLikelihood {
    double L;
    double S;
    bool finite_terms;
};

// Cells of one key share their fraction, hence their log-fold change,
// curvature share and log(W + c) in every bin, bit for bit: those are taken
// once per key, at the key's first cell, and the sums still add them cell
// by cell, in cell order. Only where keys are few: gathering from the
// per-key arrays costs about what the logs save once keys pass a quarter
// of the cells (measured at 100,000 cells).
const double key_terms_max_share = 0.25;

struct KeyTerms {
    int count = 0;
    const int* key_of = nullptr;
    std::vector<int> first;
    std::vector<double> d, share, lw;

    explicit KeyTerms(const CellKeys& keys, int N) {
        if (!keys.key_of || keys.count > key_terms_max_share * N) return;
        count = keys.count;
        key_of = keys.key_of;
        first.assign(static_cast<std::size_t>(count), -1);
        for (int i = N - 1; i >= 0; --i) first[key_of[i]] = i;
        d.resize(static_cast<std::size_t>(count));
        share.resize(static_cast<std::size_t>(count));
        lw.resize(static_cast<std::size_t>(count));
    }
};

// kept_d, if given, receives the log-fold changes for the finish: one per
// key (through key_of, where the cells are grouped) or one per cell.
BinLikelihood exact_likelihood(const Gene& gene, double v, double x, const double* W,
                               KeyTerms& terms, double* kept_d = nullptr,
                               const int* key_of = nullptr) {
    const int N = gene.N;
    const double T = gene.T;
    const double r = 1.0 / v;
    const double c = r / T;
    // Data term (normal log density of the log-fold changes, less its
    // constant, plus the counts' pull, less the offset's) and the curvature
    // -0.5 * (log det H - N log T), H = T (diag(W + c) - W W'), by the
    // matrix determinant lemma. Separate accumulators, each in cell order.
    double sum = (static_cast<double>(N) * 0.5) * std::log(r);
    double Q = 0.0;
    double s = 0.0;
    double lambda = 0.0;
    double w_max = 0.0;
    if (terms.key_of) {
        // Grouping implies every count is covered.
        for (int k = 0; k < terms.count; ++k) {
            const int i = terms.first[k];
            terms.d[k] = log_fold_change(W[i], gene.log_n[i], x);
            terms.share[k] = curvature_share(W[i], c);
            terms.lw[k] = std::log(W[i] + c);
        }
        const double* d_k = terms.d.data();
        if (kept_d) std::copy(d_k, d_k + terms.count, kept_d);
        const double* share_k = terms.share.data();
        const double* lw_k = terms.lw.data();
        for (int i = 0; i < N; ++i) {
            const int k = terms.key_of[i];
            const double d = d_k[k];
            sum = sum + d * gene.g[i];
            Q = Q + d * d;
            s = s + share_k[k];
            lambda = lambda + lw_k[k];
            w_max = std::max(w_max, W[i]);
        }
    } else {
        for (int i = 0; i < N; ++i) {
            const double d = log_fold_change(W[i], gene.log_n[i], x);
            if (kept_d) kept_d[key_of ? key_of[i] : i] = d;
            const double gi = i < gene.covered ? gene.g[i] : missing_count(i, gene.G);
            sum = sum + d * gi;
            Q = Q + d * d;
            s = s + curvature_share(W[i], c);
            lambda = lambda + std::log(W[i] + c);
            w_max = std::max(w_max, W[i]);
        }
    }
    const double U = (sum - ((Q * 0.5) * r)) - T * x;
    const double S = 1.0 - s;
    const double L = U - (std::log(S) + lambda) * 0.5;

    // The variance step reads every count once more; the missing ones warn
    // here, in the scan, so the warnings keep their order.
    for (int i = gene.covered; i < N; ++i) missing_count(i, gene.G);

    // A finite L makes Q, hence every log-fold change, finite, and every
    // fraction positive and finite (log W and log(W + c) are in it), S
    // positive and lambda finite. With T, r and r * S normal, T * S and the
    // variance away from 0 and infinity, and the fractions' squares finite,
    // the closed-form error bars are finite too; the zero-count ones are
    // left unproven (see above).
    const bool ok = std::isfinite(L) && std::isfinite(T) && T > 0.0 && std::isfinite(r) &&
                    r > 0.0 && r * S >= DBL_MIN && T * S >= closed_bar_floor &&
                    v < 1.0 / closed_bar_floor && w_max < fraction_square_safe;
    return BinLikelihood{L, S, ok};
}

// What the likelihood bounds need of the gene.
GeneMagnitudes gene_magnitudes(const Gene& gene) {
    GeneMagnitudes g{0.0, 0.0, 0.0, 0.0};
    for (int i = 0; i < gene.N; ++i) {
        const double count = gene.counts[i];
        g.count_abs_max = std::fmax(g.count_abs_max, std::fabs(count));
        g.log_total_abs_max = std::fmax(g.log_total_abs_max, std::fabs(gene.log_n[i]));
        if (count <= zero_count_limit) {
            g.zero_abs_max = std::fmax(g.zero_abs_max, std::fabs(count));
            g.zero_max = std::fmax(g.zero_max, count);
        }
    }
    return g;
}

// Cells of the same count and log total (the same bits) share every
// per-cell quantity of every bin, result bits included: they are fitted and
// finished once, as one key.
struct CellGroups {
    std::vector<double> counts;
    std::vector<double> log_totals;
    std::vector<double> weight;
    std::vector<int> key_of;
    CellKeys keys;  // key_of empty: no grouping
};

inline std::uint64_t bits_of(double x) {
    std::uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

// The cells in key order: by the bits of their count, then by those of
// their log total, each read as an unsigned integer, then by index. A stable
// radix sort, least significant byte first, gives exactly this order: each
// pass keeps the order of the cells whose byte is equal, and the cells enter
// in index order. A byte that every cell shares moves nothing and is skipped
// (most of a small integer count's bytes).
void key_order(const double* c, const double* l, int N, std::vector<int>* order) {
    struct Cell {
        std::uint64_t count;
        std::uint64_t log_total;
        int index;
    };
    const std::size_t n = static_cast<std::size_t>(N);
    std::vector<Cell> from(n);
    std::vector<Cell> to(n);
    const int bytes = 16;  // the log total's 8, then the count's
    std::vector<int> histogram(static_cast<std::size_t>(bytes) * 256, 0);
    for (int i = 0; i < N; ++i) {
        from[i] = Cell{bits_of(c[i]), bits_of(l[i]), i};
        for (int d = 0; d < 8; ++d) {
            ++histogram[d * 256 + static_cast<int>((from[i].log_total >> (8 * d)) & 255u)];
            ++histogram[(8 + d) * 256 + static_cast<int>((from[i].count >> (8 * d)) & 255u)];
        }
    }
    for (int d = 0; d < bytes; ++d) {
        int* h = histogram.data() + d * 256;
        const int shift = 8 * (d % 8);
        bool shared = false;
        for (int b = 0; b < 256; ++b) shared = shared || h[b] == N;
        if (shared) continue;
        int at = 0;
        for (int b = 0; b < 256; ++b) {
            const int cells = h[b];
            h[b] = at;
            at += cells;
        }
        for (const Cell& cell : from) {
            const std::uint64_t key = d < 8 ? cell.log_total : cell.count;
            to[h[(key >> shift) & 255u]++] = cell;
        }
        from.swap(to);
    }
    order->resize(n);
    for (int j = 0; j < N; ++j) (*order)[j] = from[j].index;
}

void group_cells(const Gene& gene, CellGroups* out, quorvel::Counters& counters) {
    const int N = gene.N;
    if (gene.covered < N || N < group_min_cells) return;
    const double* c = gene.counts;
    const double* l = gene.log_n;
    std::vector<int> order;
    key_order(c, l, N, &order);
    // Whether the j-th cell in key order starts a key of its own.
    auto starts_key = [&](int j) {
        return j == 0 || bits_of(c[order[j]]) != bits_of(c[order[j - 1]]) ||
               bits_of(l[order[j]]) != bits_of(l[order[j - 1]]);
    };
    int keys = 0;
    for (int j = 0; j < N; ++j) keys += starts_key(j) ? 1 : 0;
    if (keys > group_max_share * N) return;
    out->counts.resize(static_cast<std::size_t>(keys));
    out->log_totals.resize(static_cast<std::size_t>(keys));
    out->weight.assign(static_cast<std::size_t>(keys), 0.0);
    out->key_of.resize(static_cast<std::size_t>(N));
    int k = -1;
    for (int j = 0; j < N; ++j) {
        const int i = order[j];
        if (starts_key(j)) {
            ++k;
            out->counts[k] = c[i];
            out->log_totals[k] = l[i];
        }
        out->weight[k] = out->weight[k] + 1.0;
        out->key_of[i] = k;
    }
    out->keys = CellKeys{keys, out->counts.data(), out->log_totals.data(), out->weight.data(),
                         out->key_of.data()};
    counters.cells_grouped += N - keys;
}

// Bins fitted in ascending order, each from the previous bin's offset. A
// bin's exact likelihood pass is put off where a certified interval stands
// for it; once every bin is fitted, those whose interval lies more than
// zero_weight_gap below the best lower end have weight exactly 0 and never
// take the pass. The rest take it then, in the same bits: it reads only the
// bin's variance and offset, and warns only for a short gene_counts, where
// no pass is put off.
void scan_bins(const Gene& gene, const CellKeys& keys, double var_min, double var_max,
               double sum_totals, double* W, Bins& bins, const quorvel::Options& options,
               quorvel::Counters& counters) {
    const int N = gene.N;
    const int K = bins.K;
    const double T = gene.T;
    const double log_step = std::log(var_max / var_min) / (K - 1.0);
    double start = std::log(sum_totals + gene.prior_b);
    // The same for every bin: a pure function of T.
    const double psi0_T = psi::Psi_0(T);
    const double half_N = static_cast<double>(N) * 0.5;
    OffsetFitter fitter(gene.counts, N, gene.log_n, T, gene.prior_b, options, &counters, &keys);
    KeyTerms terms(keys, N);
    const bool may_bound = gene.covered == N && N >= bound_min_cells && !options.exact_only;
    const GeneMagnitudes magnitudes = may_bound ? gene_magnitudes(gene) : GeneMagnitudes{};
    std::vector<char> put_off(static_cast<std::size_t>(K));
    std::vector<double> lik_hi(may_bound ? static_cast<std::size_t>(K) : 0);
    std::vector<double> S_proof(may_bound ? static_cast<std::size_t>(K) : 0);
    double best_lo = -HUGE_VAL;

    // Kept fractions: every weighted bin of a certified fit takes its exact
    // pass here and its finish later, with the same fractions. Up to a
    // fixed share of memory; past it the finish recomputes them.
    const bool grouped = keys.key_of != nullptr;
    const std::size_t kept_length = static_cast<std::size_t>(grouped ? keys.count : N);
    // Nothing is kept for a call without per-cell results.
    const std::size_t kept_budget =
        options.per_cell
            ? std::min<std::size_t>(kept_max_per_cell * static_cast<std::size_t>(N), kept_max)
            : 0;
    bins.stored_at.assign(static_cast<std::size_t>(K), -1);
    bins.store_length = kept_length;
    // Room for every bin up front: the pages are touched only as bins are
    // kept, and the kept bins are never copied.
    bins.store.reserve(std::min(kept_budget, 2 * kept_length * static_cast<std::size_t>(K)));
    // A kept bin holds its fractions, then the log-fold changes its exact
    // pass forms (the finish's, bit for bit: the same fraction, log total
    // and offset); keep returns where those go, or nullptr.
    auto keep = [&](int k) -> double* {
        if (bins.store.size() + 2 * kept_length > kept_budget) return nullptr;
        if (!bins.share.take(2 * kept_length)) return nullptr;
        const double* f = grouped ? fitter.key_fractions() : W;
        const std::size_t at = bins.store.size();
        bins.stored_at[k] = static_cast<std::ptrdiff_t>(at);
        bins.store.insert(bins.store.end(), f, f + kept_length);
        bins.store.resize(at + 2 * kept_length);
        return bins.store.data() + at + kept_length;
    };

    auto settle = [&](int k, const BinLikelihood& b) {
        bins.lik[k] = b.L;
        if (b.L > bins.max_L) bins.max_L = b.L;
        bins.S[k] = b.S;
        bins.finite_terms[k] = b.finite_terms ? 1 : 0;
        bins.bars_unchecked[k] = 1;
    };

    // A bin is bounded only where its bound may show its weight 0: a bin
    // whose predecessor lay within zero_weight_gap of the best so far, with
    // the estimates of the bins' log-likelihoods falling (past the best) or
    // all but flat, is most likely weighted, and takes its exact pass at
    // once instead of a bound it would take anyway. Either way it gets the
    // same bits: a bound decides only whether, and when, the pass is taken.
    double est_prev = nan_value;
    double est_prev2 = nan_value;
    double best_est = -HUGE_VAL;
    auto estimate = [&](double L) {
        est_prev2 = est_prev;
        est_prev = L;
        if (L > best_est) best_est = L;
    };

    // Past the weighted range, bins from k on whose weights are proven 0
    // take no fit (weightless_tail.h): they need no offset of their own, as
    // no bin after them is fitted. A proof is tried once the estimates fall
    // beyond zero_weight_gap below the best; one that fails at bin j is
    // tried again after j, the chain running exactly up to there: once the
    // estimates have fallen by half the bound's excess where it failed on the
    // bound, else after a wait that grows with the failures; and only where
    // the last bin's fit cost more than a proof would (the test switches
    // try every tail).
    const bool may_tail = may_bound && grouped;
    WeightlessTail tail(keys, N, T, gene.prior_b);
    std::vector<double> tail_variances;
    std::vector<TailBin> tail_bins;
    int tail_retry = 2;
    double tail_wait_below = HUGE_VAL;
    int tail_failures = 0;
    // The last bin's exact passes and count groups expanded again: what
    // its fit and bound cost, against a proof's (WeightlessTail::worth).
    long long exact_mark = counters.f_exact;
    long long expanded_mark = counters.groups_expanded;
    int tail_checked_from = K;  // check_tail: the bins proven, fitted anyway
    std::vector<double> tail_scratch;

    for (int k = 0; k < K; ++k) {
        const double v = bin_variance(k, K, var_min, log_step);
        bins.var_k[k] = v;

        // The last two bins' estimates: their exact L, or their interval's
        // middle.
        const double rise = est_prev - est_prev2;
        const long long passes_last = counters.f_exact - exact_mark;
        const long long expanded_last = counters.groups_expanded - expanded_mark;
        exact_mark = counters.f_exact;
        expanded_mark = counters.groups_expanded;
        if (may_tail && k >= tail_retry && tail_checked_from == K && rise < 0.0 &&
            est_prev < best_est - zero_weight_gap && est_prev < tail_wait_below &&
            (tail.worth(passes_last, expanded_last) || options.check_tail || options.tail_fallback)) {
            if (tail_variances.empty())
                for (int j = 0; j < K; ++j)
                    tail_variances.push_back(bin_variance(j, K, var_min, log_step));
            const double best = std::max(bins.max_L, best_lo);
            const int j = tail.prove(k, tail_variances, start, best - zero_weight_gap, &tail_bins);
            if (j == K && !options.tail_fallback) {
                counters.tail_bins += K - k;
                if (options.check_tail) {
                    tail_checked_from = k;
                    tail_scratch.resize(static_cast<std::size_t>(N));
                } else {
                    for (int i = k; i < K; ++i) {
                        const TailBin& t = tail_bins[i];
                        bins.var_k[i] = tail_variances[i];
                        bins.offset[i] = t.offset;
                        bins.mu[i] = psi0_T - t.offset;
                        bins.lik[i] = -HUGE_VAL;
                        bins.S[i] = t.S;
                        bins.finite_terms[i] = 1;
                        bins.bars_unchecked[i] = 0;
                    }
                    break;
                }
            } else if (j == k && std::isfinite(tail.last_excess())) {
                tail_retry = k + 1;
                tail_wait_below = est_prev - 0.5 * tail.last_excess();
            } else {
                tail_retry = (j > k ? j : k) + 1 + tail_failures++;
                tail_wait_below = HUGE_VAL;
            }
        }
        const bool likely_weighted =
            k >= 2 && est_prev >= best_est - zero_weight_gap &&
            (rise < 0.0 || rise * static_cast<double>(K - k) < zero_weight_gap * bound_skip_rise);
        // A bin to be bounded takes a pass over its keys anyway, whose
        // expansion serves its search; any other searches from the count
        // groups first. Either way the offset is fit_offset's.
        const bool to_bound = may_bound && !likely_weighted;

        bool written;
        const double x =
            fitter.locate(W, start, v, &written, !to_bound || fitter.bounds_from_groups());
        start = x;
        bins.offset[k] = x;
        bins.mu[k] = psi0_T - x;
        if (k >= tail_checked_from) {
            const TailBin& t = tail_bins[k];
            fitter.fractions(tail_scratch.data(), x);
            const double L = exact_likelihood(gene, v, x, tail_scratch.data(), terms).L;
            if (!(x >= t.land_lo && x <= t.land_hi && L <= t.lik_hi)) ++counters.tail_misses;
        }

        if (!written && to_bound) {
            const double r = 1.0 / v;
            const double m = 1.0 / (T * v);
            const BinSetting bin{N, v, T, r, r / T, m, std::log(m), half_N * std::log(r), x};
            LikelihoodInterval interval;
            if (fitter.bound(bin, magnitudes, &interval)) {
                if (options.check_bounds) {
                    fitter.fractions(W, x);
                    const double L = exact_likelihood(gene, v, x, W, terms).L;
                    if (!(L >= interval.lo && L <= interval.hi)) ++counters.bound_misses;
                }
                put_off[k] = 1;
                bins.lik[k] = interval.lo;
                lik_hi[k] = interval.hi;
                S_proof[k] = interval.S_proof;
                best_lo = std::max(best_lo, interval.lo);
                estimate(0.5 * (interval.lo + interval.hi));
                continue;
            }
        }
        double* kept_d = nullptr;
        if (!written) {
            fitter.fractions(W, x);
            if (std::isfinite(x)) kept_d = keep(k);
        }
        settle(k, exact_likelihood(gene, v, x, W, terms, kept_d, keys.key_of));
        estimate(bins.lik[k]);
    }

    if (!may_bound) return;
    // Every L_k lies below its upper end, and the best exact L at or above
    // best: a gap beyond zero_weight_gap rounds exp(L_k - max L) to +0.
    const double best = std::max(bins.max_L, best_lo);
    for (int k = 0; k < K; ++k) {
        if (!put_off[k]) continue;
        if (lik_hi[k] >= best - zero_weight_gap) {
            fitter.fractions_at(W, bins.var_k[k], bins.offset[k]);
            double* kept_d = std::isfinite(bins.offset[k]) ? keep(k) : nullptr;
            settle(k, exact_likelihood(gene, bins.var_k[k], bins.offset[k], W, terms, kept_d,
                                       keys.key_of));
        } else {
            bins.lik[k] = -HUGE_VAL;
            bins.S[k] = S_proof[k];
            bins.finite_terms[k] = 1;
            bins.bars_unchecked[k] = 0;
            ++counters.likelihoods_bounded;
        }
    }
}

// Weights w_k = exp(L_k - max L) / Z in place of the log-likelihoods, and
// the gene's mean, mean variance and variance of the mean.
void weigh_bins(const Bins& bins, double T, double* mu, double* var, double* var_mu) {
    const int K = bins.K;
    double* lik = bins.lik;
    double Z = 0.0;
    for (int k = 0; k < K; ++k) {
        lik[k] = lik[k] - bins.max_L;
        lik[k] = std::exp(lik[k]);
        Z = Z + lik[k];
    }
    for (int k = 0; k < K; ++k) lik[k] = lik[k] / Z;

    double m = 0.0;
    double v = 0.0;
    for (int k = 0; k < K; ++k) {
        m = (lik[k] * bins.mu[k]) + m;
        v = (lik[k] * bins.var_k[k]) + v;
    }
    double vm = psi::Psi_1(T);
    for (int k = 0; k < K; ++k) {
        const double d = bins.mu[k] - m;
        vm = ((lik[k] * d) * d) + vm;
    }
    *mu = m;
    *var = v;
    *var_mu = vm;
}

// Per-cell work of one bin for one block of cells: log-fold changes into dk,
// their variances into ek (a zero-count cell's there once finish_bars has
// decided on its bar).
struct BlockScratch {
    std::vector<double> zero_delta;
    std::vector<double> zero_w;
    std::vector<double> zero_e;
    std::vector<int> zero_at;
    std::vector<double> terms;
    std::vector<char> idle;  // a zero-count cell's bar left out (finish_bars)
    explicit BlockScratch(int B)
        : zero_delta(static_cast<std::size_t>(B)),
          zero_w(static_cast<std::size_t>(B)),
          zero_e(static_cast<std::size_t>(B)),
          zero_at(static_cast<std::size_t>(B)),
          terms(static_cast<std::size_t>(B)),
          idle(static_cast<std::size_t>(B)) {}
};

void finish_bin_block(const Gene& gene, const Bins& bins, int k, int i0, int len,
                      double* dk, double* ek, BlockScratch& z, bool exact_only) {
    const double T = gene.T;
    const double v = bins.var_k[k];
    const double x = bins.offset[k];
    const double S = bins.S[k];
    const double m = 1.0 / (T * v);
    const double log_m = std::log(m);
    const double r = 1.0 / v;
    const double c = r / T;
    const double* log_nb = gene.log_n + i0;
    int zeros = 0;
    // A NaN exponent already had its message from the fit: its fraction is
    // taken at y = -inf (0, silently) and replaced by NaN. A bin whose
    // fractions were kept has none (its fit was certified, every exponent
    // finite), and they are the ones computed here: the same exponents,
    // offset and scale.
    double* term = z.terms.data();
    const std::ptrdiff_t kept = bins.stored_at.empty() ? -1 : bins.stored_at[k];
    const double* kept_d = nullptr;
    // The fractions: computed into term, or read where they were kept.
    const double* fractions = term;
    if (kept < 0) {
        for (int j = 0; j < len; ++j) {
            const double y = fit_exponent(gene.counts[i0 + j], log_nb[j], v, log_m) - x;
            term[j] = std::isnan(y) ? -HUGE_VAL : y;
        }
        cell_fractions(term, term, len, m);
    } else {
        fractions = bins.store.data() + kept + i0;
        kept_d = bins.store.data() + kept + (bins.store_length + i0);
    }
    for (int j = 0; j < len; ++j) {
        const int i = i0 + j;
        const double w =
            (kept >= 0 || !std::isnan(fit_exponent(gene.counts[i], log_nb[j], v, log_m) - x))
                ? fractions[j]
                : nan_value;
        const double d = kept >= 0 ? kept_d[j] : log_fold_change(w, log_nb[j], x);
        dk[j] = d;
        if (gene.counts[i] <= zero_count_limit) {
            z.zero_delta[zeros] = d;
            z.zero_w[zeros] = w;
            z.zero_at[zeros] = j;
            ++zeros;
        } else {
            const double q = curvature_share(w, c);
            ek[j] = (q + S) / (((w * T) + r) * S);
        }
    }
    if (exact_only) {
        get_epsilon_2_batch(z.zero_delta.data(), z.zero_w.data(), zeros, v, T, z.zero_e.data());
        for (int q = 0; q < zeros; ++q) ek[z.zero_at[q]] = z.zero_e[q];
    } else {
        // The bars wait for the spread's sum, which may show them not needed
        // (finish_bars); meanwhile each zero-count cell's slot holds its
        // fraction.
        for (int q = 0; q < zeros; ++q) ek[z.zero_at[q]] = z.zero_w[q];
    }
}

// The error bars of bin k's zero-count cells, into ek over their fractions,
// where they can change the cells' spread. A cell's term (d^2 + e) w adds
// to acc >= +0, in this order, with w >= 0 and the bar e in [0, hi^2]
// (each midpoint lies in [0, hi], the bracket's first hi, and the product
// and sums round monotonically). So where acc + (d^2 + hi^2) w rounds back
// to acc, every term with a finite bar does too, e = +0 among them: the bar
// is left at +0 where it is proven finite, and the sum keeps its bits. One
// proof covers the block's cells whose term cannot count (block_bars_finite);
// where it fails, each cell's own (error_bar_is_finite) decides.
//
// block_bars_finite: zero_count_bars_finite over the largest term and the
// largest distance of a log-fold change from g v - A among those cells.
// Notation as in likelihood_bound.cpp: m = 1 / (T v) as the fit forms it,
// A = W / m in exact arithmetic (so W = A m exactly, which the proof
// assumes), d the cell's log-fold change, eps = d - (g v - A). Here
//   a = W (T v), two roundings; (T v) m lies within 3 u of 1 (m's two
//     roundings and T v's), so |a - A| <= 6 u a (first order), and
//     A <= a (1 + 8 u): the a_max below;
//   p = g v, s = p - a, r = d - s, one rounding each (at most u of its
//     result): |eps - r| <= u |p| + 6 u a + u |s| + u |r|, so
//     |eps| <= |r| + u (|p| + |s| + |r|) + 6 u a, times first_order_room
//     for the products of the relative errors.
// Every cell must have a finite, non-negative a and a finite r, else no
// proof (a NaN would slip through a plain maximum).
bool block_bars_finite(const Gene& gene, const GeneMagnitudes& zeros, double v, int i0,
                       const int* at, int count, const double* dk, const double* ek) {
    const double u = DBL_EPSILON / 2.0;
    const double first_order_room = 1.01;
    const double T = gene.T;
    const double tv = T * v;
    double a_max = 0.0;
    double eps_max = 0.0;
    for (int q = 0; q < count; ++q) {
        const int j = at[q];
        const double a = ek[j] * tv;
        const double p = gene.counts[i0 + j] * v;
        const double s = p - a;
        const double r = dk[j] - s;
        if (!(a >= 0.0 && a <= DBL_MAX && std::fabs(r) <= DBL_MAX)) return false;
        const double eps =
            (std::fabs(r) + u * (std::fabs(p) + std::fabs(s) + std::fabs(r)) + 6.0 * u * a) *
            first_order_room;
        a_max = a > a_max ? a : a_max;
        eps_max = eps > eps_max ? eps : eps_max;
    }
    const double r = 1.0 / v;
    const double m = 1.0 / tv;
    const BinSetting bin{count, v, T, r, r / T, m, std::log(m), 0.0, 0.0};
    return zero_count_bars_finite(a_max * (1.0 + 8.0 * u), eps_max, bin, zeros);
}

void finish_bars(const Gene& gene, const GeneMagnitudes& zeros_of, const Bins& bins, int k,
                 int i0, int len, const double* dk, double* ek, const double* delta_out,
                 const double* acc, BlockScratch& z, quorvel::Counters& counters) {
    const double T = gene.T;
    const double v = bins.var_k[k];
    const double w = bins.lik[k];
    const bool may_skip = w <= bar_skip_weight;
    // The cells whose term cannot count, in z.zero_at, and each one's mark.
    int idle = 0;
    if (may_skip) {
        idle = idle_bars(gene.counts + i0, dk, delta_out, ek, acc, len, v, T, w, z.idle.data(),
                         z.zero_at.data());
    } else {
        for (int j = 0; j < len; ++j) z.idle[j] = 0;
    }
    if (idle > 0 && !block_bars_finite(gene, zeros_of, v, i0, z.zero_at.data(), idle, dk, ek)) {
        for (int q = 0; q < idle; ++q) {
            const int j = z.zero_at[q];
            HalfRise h;
            h.start(dk[j], v, T, ek[j]);
            if (!error_bar_is_finite(h)) z.idle[j] = 0;
        }
    }
    int zeros = 0;
    for (int j = 0; j < len; ++j) {
        if (!(gene.counts[i0 + j] <= zero_count_limit)) continue;
        if (z.idle[j]) {
            ek[j] = 0.0;
            ++counters.bars_skipped;
            continue;
        }
        z.zero_delta[zeros] = dk[j];
        z.zero_w[zeros] = ek[j];
        z.zero_at[zeros] = j;
        ++zeros;
    }
    error_bars_fast(z.zero_delta.data(), z.zero_w.data(), zeros, v, T, z.zero_e.data(), counters);
    for (int q = 0; q < zeros; ++q) ek[z.zero_at[q]] = z.zero_e[q];
}

// delta[i] = sum_k w_k delta_k,i and var_delta[i] = sum_k w_k ((delta_k,i -
// delta[i])^2 + e_k,i), each over the bins in order. A bin of weight exactly
// 0 whose terms are proven finite adds (0 * finite) + acc == acc (acc starts
// at +0 and never becomes -0), so its per-cell work is skipped (a bin whose
// zero-count bars are unproven takes it, as any bin might); where a cell's mean
// is not finite its spread term could be NaN, and the block takes every bin.
void finish_cells(const Gene& gene, const Bins& bins, double* delta, double* var_delta,
                  const quorvel::Options& options, quorvel::Counters& counters) {
    const int N = gene.N;
    const int K = bins.K;
    const double* lik = bins.lik;
    const int B = std::min(N, cell_block);
    const std::size_t block_size = static_cast<std::size_t>(K) * static_cast<std::size_t>(B);
    std::vector<double> delta_block(block_size);
    std::vector<double> var_delta_block(block_size);
    BlockScratch scratch(B);
    // The zero-count cells' counts, for the proofs that their bars are finite.
    const GeneMagnitudes zeros_of = gene_magnitudes(gene);
    std::vector<char> skip(static_cast<std::size_t>(K));
    for (int k = 0; k < K; ++k) {
        skip[k] = (lik[k] == 0.0 && bins.finite_terms[k] && !bins.bars_unchecked[k] &&
                   !options.exact_only)
                      ? 1
                      : 0;
        ++(skip[k] ? counters.bins_skipped : counters.bins_finished);
    }

    for (int i0 = 0; i0 < N; i0 += B) {
        const int len = std::min(B, N - i0);
        for (int k = 0; k < K; ++k) {
            if (skip[k]) continue;
            finish_bin_block(gene, bins, k, i0, len,
                             delta_block.data() + static_cast<std::size_t>(k) * B,
                             var_delta_block.data() + static_cast<std::size_t>(k) * B, scratch,
                             options.exact_only);
        }

        double* delta_out = delta + i0;
        double* var_delta_out = var_delta + i0;
        for (int j = 0; j < len; ++j) delta_out[j] = 0.0;
        for (int k = 0; k < K; ++k) {
            if (skip[k]) continue;
            const double w = lik[k];
            const double* dk = delta_block.data() + static_cast<std::size_t>(k) * B;
            for (int j = 0; j < len; ++j) delta_out[j] = (w * dk[j]) + delta_out[j];
        }
        bool all_finite = true;
        for (int j = 0; j < len; ++j) all_finite = all_finite && std::isfinite(delta_out[j]);
        if (!all_finite) {
            for (int k = 0; k < K; ++k) {
                if (!skip[k]) continue;
                finish_bin_block(gene, bins, k, i0, len,
                                 delta_block.data() + static_cast<std::size_t>(k) * B,
                                 var_delta_block.data() + static_cast<std::size_t>(k) * B,
                                 scratch, options.exact_only);
            }
        }
        for (int j = 0; j < len; ++j) var_delta_out[j] = 0.0;
        for (int k = 0; k < K; ++k) {
            if (skip[k] && all_finite) continue;
            const double w = lik[k];
            const double* dk = delta_block.data() + static_cast<std::size_t>(k) * B;
            double* ek = var_delta_block.data() + static_cast<std::size_t>(k) * B;
            if (!options.exact_only)
                finish_bars(gene, zeros_of, bins, k, i0, len, dk, ek, delta_out, var_delta_out,
                            scratch, counters);
            for (int j = 0; j < len; ++j) {
                const double d = dk[j] - delta_out[j];
                var_delta_out[j] = (((d * d) + ek[j]) * w) + var_delta_out[j];
            }
        }
    }
}

// Every cell's summaries, from the weighed bins: each key finished once
// where the cells are grouped, its cells taking its results.
void summarise_cells(const Gene& gene, const CellGroups& groups, const Bins& bins,
                     quorvel::GeneResult* result, const quorvel::Options& options,
                     quorvel::Counters& count) {
    const int N = gene.N;
    double* delta = result->delta;
    double* var_delta = result->var_delta;
    if (bins.K < 1) {
        for (int i = 0; i < N; ++i) {
            delta[i] = 0.0;
            var_delta[i] = 0.0;
        }
    } else if (groups.key_of.empty()) {
        finish_cells(gene, bins, delta, var_delta, options, count);
    } else {
        const int U = groups.keys.count;
        const Gene keyed{U, U, U, groups.counts.data(), groups.counts.data(),
                         groups.log_totals.data(), gene.T, gene.prior_b};
        std::vector<double> key_delta(static_cast<std::size_t>(U));
        std::vector<double> key_var_delta(static_cast<std::size_t>(U));
        finish_cells(keyed, bins, key_delta.data(), key_var_delta.data(), options, count);
        for (int i = 0; i < N; ++i) {
            delta[i] = key_delta[groups.key_of[i]];
            var_delta[i] = key_var_delta[groups.key_of[i]];
        }
    }
}

// The gene's summaries from the fitted bins, then, unless the call asks for
// summaries only, every cell's. The per-cell stage raises no message: every
// warning and console line of a call comes from the scan.
void summarise(const Gene& gene, const CellGroups& groups, const Bins& bins,
               quorvel::GeneResult* result, const quorvel::Options& options,
               quorvel::Counters& count) {
    double mu = 0.0;
    double var = 0.0;
    double var_mu;
    if (bins.K >= 1) {
        weigh_bins(bins, gene.T, &mu, &var, &var_mu);
    } else {
        var_mu = psi::Psi_1(gene.T);
    }
    if (options.per_cell) summarise_cells(gene, groups, bins, result, options, count);

    result->mu = mu;
    result->var_mu = var_mu;
    result->var = var;
}

}  // namespace

namespace quorvel {

void infer_gene(const GeneInput& input, GeneResult* result, Sink& sink, const Options& options,
                Counters* counters) {
    const SinkScope scope(sink);
    Counters local;
    Counters& count = counters ? *counters : local;
    const int N = input.cell_count;
    const std::int64_t G = input.gene_count_length;
    const int K = input.bin_count;
    const double* g = input.gene_counts;
    const double* n = input.cell_totals;
    const double var_min = input.var_min;
    const double var_max = input.var_max;
    const double prior_a = input.prior_a;
    const double prior_b = input.prior_b;

    double sum_counts = 0.0;
    for (std::int64_t i = 0; i < G; ++i) sum_counts = sum_counts + g[i];
    double sum_totals = 0.0;
    for (int i = 0; i < N; ++i) sum_totals = sum_totals + n[i];

    // A negative K was refused by the binding when it sized the results;
    // sizing with it here would throw the standard length error.
    Bins bins{K, result->var_k, result->lik, std::vector<double>(static_cast<std::size_t>(K)),
              std::vector<double>(static_cast<std::size_t>(K)),
              std::vector<double>(static_cast<std::size_t>(K)),
              std::vector<char>(static_cast<std::size_t>(K)),
              std::vector<char>(static_cast<std::size_t>(K)), max_L_start,
              std::vector<double>(), std::vector<std::ptrdiff_t>(), 0, {}};
    std::vector<double> fractions(static_cast<std::size_t>(N));
    // The same in every bin, so taken once: the fit's exponents and every
    // log-fold change read them.
    std::vector<double> log_n(static_cast<std::size_t>(N));
    for (int i = 0; i < N; ++i) log_n[i] = std::log(n[i]);

    // Cells beyond the end of gene_counts: the fit reads counts of full
    // length (the missing ones as 0); the per-cell steps warn for each.
    const int covered = G < N ? static_cast<int>(G) : N;
    std::vector<double> padded;
    const double* counts = g;
    if (covered < N) {
        padded.assign(static_cast<std::size_t>(N), 0.0);
        std::copy(g, g + covered, padded.begin());
        counts = padded.data();
    }
    const Gene gene{N, G, covered, g, counts, log_n.data(), sum_counts + prior_a, prior_b};

    CellGroups groups;
    if (K > 0 && !options.exact_only) group_cells(gene, &groups, count);
    if (K > 0)
        scan_bins(gene, groups.keys, var_min, var_max, sum_totals, fractions.data(), bins, options,
                  count);

    summarise(gene, groups, bins, result, options, count);
}


}  // namespace quorvel
