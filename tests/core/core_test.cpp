// The numerical core built and run without R: fits from several threads at
// once must give the bits of a serial run, messages must reach the caller's
// sink in order, and a sink that throws must end the call cleanly. Prints a
// digest of every result bit, so that two builds (GCC vector lanes and the
// portable ones) can be compared.

#include "call_context.h"
#include "expression_level.h"
#include "fast_fit.h"
#include "fits.h"
#include "lambert_w.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

int failures = 0;
int checks = 0;

void check(bool ok, const std::string& what) {
    ++checks;
    if (!ok) {
        ++failures;
        std::fprintf(stderr, "FAILED: %s\n", what.c_str());
    }
}

// A small fixed generator, so the genes are the same on every platform.
struct Lcg {
    std::uint64_t s;
    double uniform() {
        s = s * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<double>(s >> 11) * (1.0 / 9007199254740992.0);
    }
    // Poisson by inversion; fine for the small means used here.
    double poisson(double mean) {
        const double l = std::exp(-mean);
        double k = 0.0;
        double p = uniform();
        double f = l;
        double c = l;
        while (p > c && k < 1000.0) {
            k = k + 1.0;
            f = f * mean / k;
            c = c + f;
        }
        return k;
    }
};

struct Case {
    std::vector<double> counts;
    std::vector<double> totals;
    int bins;
    double prior_b;
};

// A gene of cells whose totals spread over 1,000 to 10,000, most of them
// distinct, and counts around total x frac.
Case spread_gene(Lcg& rng, double frac, int cells, int bins) {
    Case c;
    c.bins = bins;
    c.prior_b = 1.0;
    for (int i = 0; i < cells; ++i) {
        const double total = std::floor(1000.0 + 9000.0 * rng.uniform());
        c.totals.push_back(total);
        c.counts.push_back(rng.poisson(total * frac * (0.3 + 1.4 * rng.uniform())));
    }
    return c;
}

// A gene of cells whose totals take `levels` values `step` apart from
// 1,000, so that they form keys of several cells (the grouped path).
Case grouped_gene(Lcg& rng, double frac, int cells, int bins, double step, double levels) {
    Case c;
    c.bins = bins;
    c.prior_b = 1.0;
    for (int i = 0; i < cells; ++i) {
        const double total = 1000.0 + step * std::floor(levels * rng.uniform());
        c.totals.push_back(total);
        c.counts.push_back(rng.poisson(total * frac * (0.5 + rng.uniform())));
    }
    return c;
}

std::vector<Case> make_cases() {
    std::vector<Case> cases;
    const int sizes[] = {1, 40, 300, 2000};
    const double fractions[] = {2e-5, 2e-4, 3e-3};
    Lcg rng{12345};
    for (int N : sizes) {
        for (double frac : fractions) cases.push_back(spread_gene(rng, frac, N, 40));
    }
    Case neg = cases.back();
    neg.prior_b = -0.3;
    cases.push_back(neg);
    // Cells of few distinct totals, so that they form keys of several cells
    // (the fitter's grouped path), at the three expression levels.
    for (double frac : fractions) cases.push_back(grouped_gene(rng, frac, 3000, 40, 500.0, 18.0));
    return cases;
}

struct Outcome {
    std::vector<double> bits;  // mu, var_mu, var, delta, var_delta, lik, var_k
    std::vector<std::string> messages;
};

class CollectSink : public quorvel::Sink {
public:
    std::vector<std::string> messages;
    void warning(const std::string& text) override { messages.push_back("W " + text); }
    void console(const std::string& line) override { messages.push_back("C " + line); }
};

// With options.per_cell off the call gets no per-cell arrays at all (null
// pointers, so that a write to them would crash the test), and its bits
// leave delta and var_delta out.
Outcome run(const Case& c, const quorvel::Options& options = quorvel::Options(),
            quorvel::Counters* counters = nullptr, double var_min = 0.001,
            double var_max = 50.0) {
    const int N = static_cast<int>(c.totals.size());
    Outcome out;
    std::vector<double> delta(N), var_delta(N), lik(c.bins), var_k(c.bins);
    quorvel::GeneInput in{c.counts.data(), static_cast<std::int64_t>(c.counts.size()),
                          c.totals.data(), N, var_min, var_max, c.bins, 1.0, c.prior_b};
    quorvel::GeneResult r;
    r.delta = options.per_cell ? delta.data() : nullptr;
    r.var_delta = options.per_cell ? var_delta.data() : nullptr;
    r.lik = lik.data();
    r.var_k = var_k.data();
    CollectSink sink;
    quorvel::infer_gene(in, &r, sink, options, counters);
    out.bits = {r.mu, r.var_mu, r.var};
    if (options.per_cell)
        for (auto* v : {&delta, &var_delta}) out.bits.insert(out.bits.end(), v->begin(), v->end());
    for (auto* v : {&lik, &var_k}) out.bits.insert(out.bits.end(), v->begin(), v->end());
    out.messages = sink.messages;
    return out;
}

// A full outcome without its per-cell bits: what a summaries-only call
// must give.
std::vector<double> summary_bits(const Outcome& full, int N) {
    std::vector<double> b(full.bits.begin(), full.bits.begin() + 3);
    b.insert(b.end(), full.bits.begin() + 3 + 2 * static_cast<std::size_t>(N), full.bits.end());
    return b;
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

std::uint64_t digest(const std::vector<Outcome>& outcomes) {
    std::uint64_t h = 1469598103934665603ULL;  // FNV-1a
    for (const Outcome& o : outcomes) {
        const unsigned char* p = reinterpret_cast<const unsigned char*>(o.bits.data());
        for (std::size_t i = 0; i < o.bits.size() * sizeof(double); ++i) h = (h ^ p[i]) * 1099511628211ULL;
        for (const std::string& m : o.messages)
            for (unsigned char ch : m) h = (h ^ ch) * 1099511628211ULL;
    }
    return h;
}

class ThrowingSink : public quorvel::Sink {
public:
    void warning(const std::string&) override { throw std::runtime_error("stopped by the sink"); }
    void console(const std::string&) override {}
};

}  // namespace

int main() {
    const std::vector<Case> cases = make_cases();

    // Every thread fits every gene, in its own order, all at once. They run
    // first, so that they are also the first to read the Lambert W tables.
    const int threads = 4;
    std::vector<std::vector<Outcome>> parallel(threads, std::vector<Outcome>(cases.size()));
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t]() {
            for (std::size_t j = 0; j < cases.size(); ++j) {
                const std::size_t k = (j + static_cast<std::size_t>(t) * 3) % cases.size();
                parallel[t][k] = run(cases[k]);
            }
        });
    }
    for (std::thread& th : pool) th.join();

    std::vector<Outcome> serial;
    for (const Case& c : cases) serial.push_back(run(c));
    for (const Outcome& o : serial) {
        check(std::isfinite(o.bits[0]) && std::isfinite(o.bits[2]), "finite mu and var");
        check(o.messages.empty(), "no messages from a well-formed gene");
    }
    for (int t = 0; t < threads; ++t)
        for (std::size_t k = 0; k < cases.size(); ++k)
            check(same_bits(parallel[t][k].bits, serial[k].bits), "threaded bits equal serial bits");

    // With every certified decision and likelihood bound checked against
    // the exact evaluation: the same bits and messages, decisions and
    // bounds taken from the certified path, and none contradicted.
    {
        quorvel::Options checked;
        checked.check_decisions = true;
        checked.check_bounds = true;
        quorvel::Counters counts;
        for (std::size_t k = 0; k < cases.size(); ++k) {
            const Outcome o = run(cases[k], checked, &counts);
            check(same_bits(o.bits, serial[k].bits) && o.messages == serial[k].messages,
                  "the checks change no bit and no message");
        }
        check(counts.f_decided > 1000, "the checked runs decide comparisons from the expansion");
        check(counts.group_points > 100 && counts.groups_expanded > 0,
              "the checked runs take F from the count groups, and expand groups on their own");
        check(counts.likelihoods_bounded > 0, "the checked runs bound likelihoods");
        check(counts.decision_misses == 0, "no certified decision contradicted by the exact F");
        check(counts.bound_misses == 0, "no likelihood outside its bound");
    }

    // The weightless tail: grouped genes whose bins past the weighted range
    // are proven weight 0 and take no fit, at three expression levels, over
    // the full grid and one whose far end is the weighted range. The same
    // bits and messages as the exact chain with the proofs used where they
    // pay, with every proof refused (the exact chain runs instead), and
    // with every proven bin fitted anyway and its landing and bound checked.
    {
        std::vector<Case> genes;
        Lcg rng{777};
        const double fractions[] = {2e-4, 2e-3, 1e-2};
        for (double frac : fractions) genes.push_back(grouped_gene(rng, frac, 20000, 160, 250.0, 60.0));
        const double grids[][2] = {{0.001, 50.0}, {0.001, 0.05}};
        quorvel::Options exact;
        exact.exact_only = true;
        quorvel::Options refused;
        refused.tail_fallback = true;
        quorvel::Options checked;
        checked.check_tail = true;
        quorvel::Counters used, refused_counts, checked_counts;
        bool same_used = true, same_refused = true, same_checked = true;
        for (const Case& c : genes) {
            for (const auto& grid : grids) {
                const Outcome ref = run(c, exact, nullptr, grid[0], grid[1]);

                const Outcome a = run(c, quorvel::Options(), &used, grid[0], grid[1]);

                const Outcome b = run(c, refused, &refused_counts, grid[0], grid[1]);
                const Outcome d = run(c, checked, &checked_counts, grid[0], grid[1]);
                same_used = same_used && same_bits(a.bits, ref.bits) && a.messages == ref.messages;
                same_refused = same_refused && same_bits(b.bits, ref.bits) && b.messages == ref.messages;
                same_checked = same_checked && same_bits(d.bits, ref.bits) && d.messages == ref.messages;
            }
        }
        check(same_used, "bins of a proven weightless tail change no bit and no message");
        check(same_refused, "refused tail proofs change no bit and no message");
        check(same_checked, "checked tail proofs change no bit and no message");
        // The switches try a proof wherever one is possible; the plain runs
        // only where it pays (few of these small genes' bins).
        check(checked_counts.tail_bins > 100, "tail bins proven weightless");
        check(refused_counts.tail_bins == 0, "every tail proof refused");
        check(checked_counts.tail_misses == 0, "no tail bin landing outside its range or above its bound");
    }

    // F from the count groups against the exact F: one exact pass at a
    // fitted offset expands every group, then points at the same and at
    // other variances, near and far (beyond the reach, where groups expand
    // again), each within its bound, the bound tight enough to decide the
    // root search's tolerance near the expansion, and every point served.
    {
        struct Probe {
            const char* what;
            const Case* gene;
            double v0;
        };
        // A high gene of 20,000 cells: groups need many keys each. Its
        // terms A = T v W lie about 16 v, so at 2.8 its keys straddle the
        // asymptotic switch (A near 46) and at 30 most lie past it.
        Lcg high_rng{777};
        const Case high = spread_gene(high_rng, 3e-3, 20000, 40);
        // With the zero-heavy and moderate genes of 2,000 cells above.
        const Probe probes[] = {{"zero-heavy", &cases[9], 0.05}, {"moderate", &cases[10], 1.0},
                                {"high", &high, 0.01},           {"high, near the switch", &high, 2.8},
                                {"high, asymptotic", &high, 30.0}};
        // (variance ratio, offset shift from that variance's root)
        const double steps[][2] = {{1.0, 0.0},   {1.0, 0.3},   {1.0, -0.45}, {1.07, 0.0},
                                   {1.15, 0.1},  {1.0, 0.69},  {1.0, -1.2},  {1.0, 2.5},
                                   {0.9, -0.05}, {1.3, 0.0},   {2.0, 0.2},   {1.0, 0.01}};
        const int S = sizeof steps / sizeof steps[0];
        long long expanded_all = 0;
        long long moments_all = 0;
        for (const Probe& p : probes) {
            const Case& c = *p.gene;
            const int N = static_cast<int>(c.totals.size());
            double T = 1.0;
            for (double g : c.counts) T += g;
            std::vector<double> log_n(N), fractions(N);
            for (int i = 0; i < N; ++i) log_n[i] = std::log(c.totals[i]);
            auto root = [&](double v) {
                return fit_offset(fractions.data(), 10.0, c.counts.data(), N, T, v, log_n.data(),
                                  c.prior_b);
            };
            const double x0 = root(p.v0);
            std::vector<double> vs(S), xs(S), approx(S), bound(S), exact(S);
            for (int j = 0; j < S; ++j) {
                vs[j] = p.v0 * steps[j][0];
                xs[j] = root(vs[j]) + steps[j][1];
            }
            long long from_moments = 0;
            const long long expanded =
                quorvel_fast_group_probe(c.counts.data(), N, log_n.data(), T, c.prior_b, p.v0, x0,
                                         vs.data(), xs.data(), S, approx.data(), bound.data(),
                                         exact.data(), &from_moments);
            moments_all += from_moments;
            const std::string label = std::string(" (") + p.what + ")";
            check(expanded >= 0, "the gene takes count groups" + label);
            expanded_all += std::max(expanded, 0LL);
            bool within = true;
            bool served = true;
            bool tight = true;
            for (int j = 0; j < S; ++j) {
                if (std::isnan(approx[j])) {
                    served = false;
                    continue;
                }
                within = within && std::fabs(approx[j] - exact[j]) <= bound[j];
                if (std::fabs(xs[j] - x0) <= 0.5 && vs[j] == p.v0)
                    tight = tight && bound[j] < 1e-9;
            }
            check(within, "F from the groups lies within its bound of the exact F" + label);
            check(served, "the groups give F at every point" + label);
            check(tight, "near its expansion the groups' bound is far below the tolerance" + label);
        }
        check(expanded_all > 0, "points beyond the reach expand groups again");
        check(moments_all > 0, "groups wholly past the switch give F from their moments");
    }

    // Likelihood bounds from the count groups' sums, checked against the
    // exact pass: genes of 2,000 cells and a high gene of 20,000 whose keys
    // move across the asymptotic switch with the variance, each over the
    // full grid (bins before, in and after the weighted range) and over a
    // grid of small variances only (every bin but the best bounded); the
    // same bits as unchecked, every bound holding, and groups serving them,
    // those wholly past the switch from the moments of their log totals.
    {
        Lcg high_rng{4242};
        const Case high = spread_gene(high_rng, 3e-3, 20000, 60);
        const Case* genes[] = {&cases[9], &cases[10], &cases[11], &high};
        const double grids[][2] = {{0.001, 50.0}, {0.001, 0.05}};
        quorvel::Options checked;
        checked.check_bounds = true;
        checked.check_decisions = true;
        quorvel::Counters counts;
        bool same = true;
        for (const Case* c : genes) {
            for (const auto& grid : grids) {
                const Outcome plain = run(*c, quorvel::Options(), nullptr, grid[0], grid[1]);
                const Outcome o = run(*c, checked, &counts, grid[0], grid[1]);
                same = same && same_bits(o.bits, plain.bits) && o.messages == plain.messages;
            }
        }
        check(same, "bounds from the groups change no bit and no message");
        check(counts.group_bounds > 20, "likelihoods bounded from the count groups");
        check(counts.bound_misses == 0, "no likelihood outside its bound from the groups");
        check(counts.moment_bound_groups > 0,
              "groups wholly past the switch bound from their moments");
        check(counts.decision_misses == 0, "no decision contradicted beside the group bounds");
    }

    // A short gene_counts warns once per missing count, in cell order, on
    // the caller's sink.
    Case short_case = cases[4];
    short_case.counts.resize(37);
    const Outcome s = run(short_case);
    check(!s.messages.empty() && s.messages.front() == "W subscript out of bounds (index 37 >= vector size 37)",
          "first warning of a short gene_counts");
    check(s.messages.size() >= 3 && s.messages[2] == "W subscript out of bounds (index 39 >= vector size 37)",
          "warnings in cell order");

    // Summaries only: mu, var_mu, var, lik and var_k and every message as
    // the full call gives them, with and without the fast paths, on the
    // cases above and on genes that warn or end in NaN.
    {
        const double nan = std::nan("");
        struct Odd {
            const char* what;
            Case c;
            double var_min, var_max;
        };
        std::vector<Odd> odd;
        for (std::size_t k = 0; k < cases.size(); ++k)
            odd.push_back({"generated gene", cases[k], 0.001, 50.0});
        odd.push_back({"short gene_counts", short_case, 0.001, 50.0});
        Case nan_count = cases[10];
        nan_count.counts[5] = nan;
        odd.push_back({"a NaN count", nan_count, 0.001, 50.0});
        Case zero_total = cases[7];
        zero_total.totals[3] = 0.0;
        odd.push_back({"a cell total of 0", zero_total, 0.001, 50.0});
        Case many_bins = cases[10];
        many_bins.bins = 160;
        odd.push_back({"160 bins", many_bins, 0.001, 50.0});
        odd.push_back({"descending grid", cases[9], 50.0, 0.001});
        Case no_bins = cases[4];
        no_bins.bins = 0;
        odd.push_back({"no bins", no_bins, 0.001, 50.0});
        Case one_bin = cases[4];
        one_bin.bins = 1;
        odd.push_back({"one bin", one_bin, 0.001, 50.0});
        odd.push_back({"no cells", Case{{}, {}, 40, 1.0}, 0.001, 50.0});
        Case all_zero = cases[9];
        for (double& g : all_zero.counts) g = 0.0;
        odd.push_back({"all counts 0", all_zero, 0.001, 50.0});
        int warned = 0;
        for (const Odd& o : odd) {
            for (bool exact : {false, true}) {
                quorvel::Options full_options;
                full_options.exact_only = exact;
                quorvel::Options summaries = full_options;
                summaries.per_cell = false;
                const Outcome full = run(o.c, full_options, nullptr, o.var_min, o.var_max);
                const Outcome part = run(o.c, summaries, nullptr, o.var_min, o.var_max);
                const int N = static_cast<int>(o.c.totals.size());
                const std::string label = std::string(o.what) + (exact ? " (exact only)" : "");
                check(same_bits(part.bits, summary_bits(full, N)),
                      "summaries only give the full call's summary bits: " + label);
                check(part.messages == full.messages,
                      "summaries only raise the full call's messages: " + label);
                if (!full.messages.empty()) ++warned;
            }
        }
        check(warned >= 4, "the cases include genes that warn");
    }

    // Lambert W's domain lines go to the sink in scope.
    {
        CollectSink sink;
        const quorvel::SinkScope scope(sink);
        const double w = Fukushima::LambertW0(-1.0);
        check(std::isnan(w), "W0 below -1/e is NaN");
        check(sink.messages.size() == 1 && sink.messages[0] == "C (lambertw0) Argument out of range. z=-1",
              "W0 domain line");
        Fukushima::LambertWm1(0.5);
        check(sink.messages.size() == 2 && sink.messages[1] == "C (lambertwm1) Argument out of range. z=0.5",
              "W-1 domain line");
    }

    // A throwing sink ends the call with its exception and leaves no scope
    // behind.
    {
        ThrowingSink sink;
        std::vector<double> d(40), vd(40), l(5), vk(5);
        quorvel::GeneInput in{short_case.counts.data(), 37, short_case.totals.data(), 40, 0.001, 50.0,
                              5, 1.0, 1.0};
        quorvel::GeneResult r;
        r.delta = d.data();
        r.var_delta = vd.data();
        r.lik = l.data();
        r.var_k = vk.data();
        bool thrown = false;
        try {
            quorvel::infer_gene(in, &r, sink);
        } catch (const std::runtime_error& e) {
            thrown = std::string(e.what()) == "stopped by the sink";
        }
        check(thrown, "a sink's exception ends the call");
        CollectSink after;
        {
            const quorvel::SinkScope scope(after);
            Fukushima::LambertW0(-1.0);
        }
        check(after.messages.size() == 1, "scopes restored after the exception");
    }

    std::printf("digest %016llx\n", static_cast<unsigned long long>(digest(serial)));
    std::printf("core: %d checks, %d failed\n", checks, failures);
    return failures == 0 ? 0 : 1;
}
