// What one call of the core carries besides its numbers: where its warnings
// and console lines go, its switches, and its counters. The core keeps no
// state of its own between calls, so any number of threads may run it at
// once, each with its own context.
#ifndef QUORVEL_CALL_CONTEXT_H
#define QUORVEL_CALL_CONTEXT_H

#include <cstddef>
#include <sstream>
#include <string>

namespace quorvel {

// The caller's receiver of the core's messages. Each is passed on at the
// moment it is raised, in order; a receiver may throw to stop the call
// (R's options(warn = 2)), and the core releases everything on the way out.
class Sink {
public:
    virtual ~Sink() = default;
    // A warning's text; the call goes on.
    virtual void warning(const std::string& text) = 0;
    // One line for the error console, without its line end.
    virtual void console(const std::string& line) = 0;
};

// What a call computes, and switches for tests and benchmarks; the defaults
// give the results users see (the switches never change a bit of them).
struct Options {
    // Every cell's log-fold change and its variance. Off, the call stops
    // once the bins are weighed: mu, var_mu, var, lik and var_k keep their
    // bits, delta and var_delta are not written (they may be null), and the
    // messages are those of the full call, none of which comes from its
    // per-cell stage.
    bool per_cell = true;
    // Every fit exact, no cell grouped and no bin skipped.
    bool exact_only = false;
    // Also take the exact likelihood pass of every bin the scan bounds, and
    // count the bounds that miss (Counters::bound_misses).
    bool check_bounds = false;
    // Also evaluate the exact F at every comparison the certified offset
    // search decides from its expansion, and count the decisions it would
    // have taken otherwise (Counters::decision_misses).
    bool check_decisions = false;
    // Tests of the weightless tail (weightless_tail.h): every proven tail
    // treated as unproven, so its bins take the exact chain (tail_fallback);
    // or the exact chain taken anyway, each proven bin's landing and bound
    // checked against it (check_tail, misses in Counters::tail_misses).
    // Either tries a proof wherever one is possible, paying or not.
    bool tail_fallback = false;
    bool check_tail = false;
};

// One increment per evaluation or bin, not per cell.
struct Counters {
    long long f_decided = 0;            // F evaluations decided by the expansion
    long long f_exact = 0;              // exact F evaluations
    long long halvings_decided = 0;     // error-bar halvings decided without expm1
    long long halvings_exact = 0;       // error-bar halvings taking the exact expm1
    long long bins_finished = 0;        // bins given their per-cell finishing
    long long bins_skipped = 0;         // bins of weight 0 whose finishing was skipped
    long long bar_setup = 0;            // expm1 calls setting up the error bars' pictures
    long long likelihoods_bounded = 0;  // likelihood passes replaced by a bound
    long long bound_misses = 0;         // bounds found not to hold (check_bounds)
    long long cells_grouped = 0;        // cells fitted as part of another's key
    long long bars_skipped = 0;         // error bars shown unable to change a cell's spread
    static const int size = 11;
    // Certified decisions the exact F contradicts (check_decisions); kept out
    // of to_array, whose 11 places the bindings and benchmarks read.
    long long decision_misses = 0;
    // F evaluations taken from the count groups' expansions, and the groups
    // expanded again on their own because a point left their reach (also
    // kept out of to_array).
    long long group_points = 0;
    long long groups_expanded = 0;
    // Likelihood bounds formed from the count groups' sums (kept out of
    // to_array as well).
    long long group_bounds = 0;
    // Of those groups' parts, the ones taken from the moments of the log
    // totals of groups wholly past the asymptotic switch (out of to_array).
    long long moment_bound_groups = 0;
    // Bins proven weightless past the weighted range, and the proofs the
    // exact chain contradicts (check_tail); out of to_array too.
    long long tail_bins = 0;
    long long tail_misses = 0;
    // The first size counters in the order above.
    void to_array(double* out) const;
    void add(const Counters& other);
};

// R truncates warning messages, so only this many bytes (with the NUL) are
// kept, on every side alike.
const std::size_t warning_buffer_size = 8192;

// The sink the calling thread's core functions report to: the innermost
// SinkScope's, else the default one.
Sink& current_sink();

// The sink used where no scope is active, such as a direct call of a fit by
// a test; set once by the binding when it is loaded, before any call. Until
// then messages are dropped.
void set_default_sink(Sink* sink);

// Makes sink the calling thread's current sink for its lifetime; nests.
class SinkScope {
public:
    explicit SinkScope(Sink& sink);
    ~SinkScope();
    SinkScope(const SinkScope&) = delete;
    SinkScope& operator=(const SinkScope&) = delete;

private:
    Sink* previous_;
};

namespace detail {
inline void format_into(std::ostringstream& out, const char* fmt) { out << fmt; }

template <typename T, typename... Rest>
void format_into(std::ostringstream& out, const char* fmt, const T& value, const Rest&... rest) {
    for (const char* p = fmt; *p; ++p) {
        if (p[0] == '%' && p[1] == 's') {
            out << value;
            format_into(out, p + 2, rest...);
            return;
        }
        out << *p;
    }
}
}  // namespace detail

// printf-style with %s only: each %s prints its argument as a default
// std::ostream prints it (six significant digits, integers in decimal).
template <typename... Args>
std::string format(const char* fmt, const Args&... args) {
    std::ostringstream out;
    detail::format_into(out, fmt, args...);
    return out.str();
}

// Raises a warning on the current sink, cut to what R keeps.
template <typename... Args>
void raise_warning(const char* fmt, const Args&... args) {
    std::string text = format(fmt, args...);
    if (text.size() > warning_buffer_size - 1) text.resize(warning_buffer_size - 1);
    current_sink().warning(text);
}

// Writes one line on the current sink's error console.
inline void console_line(const std::string& line) { current_sink().console(line); }

}  // namespace quorvel

#endif
