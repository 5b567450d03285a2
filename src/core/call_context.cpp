// The current sink is per thread: a call's scope never reaches another
// thread's core functions.

#include "call_context.h"

#include <atomic>

namespace quorvel {

namespace {

// Ignores both kinds of message, so the default pointer has a valid target before any sink is set.
class DropSink : public Sink {
public:
    void warning(const std::string&) override {}
    void console(const std::string&) override {}
};

DropSink drop_sink;
std::atomic<Sink*> default_sink{&drop_sink};
// Null means no SinkScope is active on this thread; the pointer is borrowed, never deleted here.
thread_local Sink* scoped_sink = nullptr;

}  // namespace

void Counters::to_array(double* out) const {
    // Position is the contract with readers of the array: out[8], for instance, is bound_misses.
    const long long c[size] = {f_decided,     f_exact,      halvings_decided,    halvings_exact,
                               bins_finished, bins_skipped, bar_setup,           likelihoods_bounded,
                               bound_misses,  cells_grouped, bars_skipped};
    for (int j = 0; j < size; ++j) out[j] = static_cast<double>(c[j]);
}

// Sums the counters to_array leaves out too; a new field needs its own line here or its counts are
// lost in totals.
void Counters::add(const Counters& o) {
    f_decided += o.f_decided;
    f_exact += o.f_exact;
    halvings_decided += o.halvings_decided;
    halvings_exact += o.halvings_exact;
    bins_finished += o.bins_finished;
    bins_skipped += o.bins_skipped;
    bar_setup += o.bar_setup;
    likelihoods_bounded += o.likelihoods_bounded;
    bound_misses += o.bound_misses;
    cells_grouped += o.cells_grouped;
    bars_skipped += o.bars_skipped;
    decision_misses += o.decision_misses;
    group_points += o.group_points;
    groups_expanded += o.groups_expanded;
    tail_bins += o.tail_bins;
    tail_misses += o.tail_misses;
    group_bounds += o.group_bounds;
    moment_bound_groups += o.moment_bound_groups;
}

Sink& current_sink() {
    Sink* s = scoped_sink;
    // The acquire pairs with the release in set_default_sink, so a thread seeing the new pointer
    // also sees the sink's earlier setup.
    return s ? *s : *default_sink.load(std::memory_order_acquire);
}

void set_default_sink(Sink* sink) {
    // Null restores dropping, which keeps default_sink safe to dereference.
    default_sink.store(sink ? sink : &drop_sink, std::memory_order_release);
}

SinkScope::SinkScope(Sink& sink) : previous_(scoped_sink) { scoped_sink = &sink; }

// Restores the outer scope's sink, also during unwinding; scopes must therefore end in reverse
// order, on the thread that opened them.
SinkScope::~SinkScope() { scoped_sink = previous_; }

}  // namespace quorvel
