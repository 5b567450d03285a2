// The offset's root search, written once: the exact fit (fit_offset) and
// the certified one (OffsetFitter::locate) differ only in how they evaluate
// F and decide its comparisons, so every step, guard and the order of the
// evaluations come from this one loop in both.
#ifndef QUORVEL_OFFSET_SEARCH_H
#define QUORVEL_OFFSET_SEARCH_H

#include "fits.h"

// Seeks F(x) = 1 from start: steps of ln2 down while F < 1 (or up while
// F > 1), each from the previous point, until F reaches the other side,
// then halves the bracket until |F - 1| <= tolerance (or F is NaN). False,
// with nothing more evaluated, where a guard ends the search: a step that
// no longer moves x, x below -exp_limit stepping down, the step cap, or a
// stall stepping up (see stalled_above); or a midpoint equal to an end
// (F jumps across 1 there, so it would repeat forever).
//
// Search provides, each call evaluating F in this order and no other:
//   Value                        F at a point, as the search knows it
//   Value first(x)               F at the start, exact
//   Value at(x)                  F at a later point
//   static double level(v)       its value, for the side of 1 at the start
//   bool same_side(v, x, down)   F(x) < 1 if down, else F(x) > 1 (v may be
//                                replaced by an exact value)
//   bool stalled(v, v_prev, x, prev)  the stall guard stepping up, between
//                                F(x) and F(prev) (either may be replaced)
//   void halve(mid, gt, done)    F(mid) > 1, and |F(mid) - 1| <= tolerance
//                                or F(mid) NaN
template <class Search>
bool bracket_and_halve(Search& s, double start, double* root) {
    typedef typename Search::Value Value;
    const Value f0 = s.first(start);
    const double l0 = Search::level(f0);
    double lo = start;
    double hi = start;
    if (l0 < 1.0 || l0 > 1.0) {
        const bool down = l0 < 1.0;
        double x = start;
        double prev;
        Value f_prev = f0;
        int steps = 0;
        for (;;) {
            prev = x;
            x = down ? x - ln2 : x + ln2;
            Value f = s.at(x);
            if (!s.same_side(f, x, down)) break;
            if (x == prev || (down && x < -exp_limit) || ++steps >= max_bracket_steps)
                return false;
            if (!down && s.stalled(f, f_prev, x, prev)) return false;
            f_prev = f;
        }
        lo = down ? x : prev;
        hi = down ? prev : x;
    }

    for (;;) {
        const double mid = (lo + hi) * 0.5;
        bool gt;
        bool done;
        s.halve(mid, &gt, &done);
        const bool stuck = (mid == lo || mid == hi);
        if (gt) {
            lo = mid;
        } else {
            hi = mid;
        }
        if (done) break;
        if (stuck) return false;
    }
    *root = (lo + hi) * 0.5;
    return true;
}

#endif
