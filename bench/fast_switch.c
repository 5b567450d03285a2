/* The fast path's switch and counters, reached by symbol in the installed
 * Quorvel library (QB_QUORVEL_SO); the package registers no routine for
 * them. Built by run.R, loaded by the benchmark children.
 *   qb_exact_only(on)      every fit exact and no bin skipped while on
 *   qb_fast_counters(reset) F evaluations decided / exact, error-bar halvings
 *                          decided / exact, bins finished / skipped, expm1
 *                          calls setting up the error bars, likelihoods
 *                          bounded, bound misses, cells grouped, error bars
 *                          left out
 *   qb_check_bounds(on)    every bounded bin also checked against its exact
 *                          pass (misses in the counters' bound_misses)
 *   qb_check_decisions(on) every comparison the offset search decides from
 *                          its expansion also checked against the exact F
 *   qb_decision_misses(reset) the checked decisions the exact F contradicts
 *   qb_group_counters(reset) F evaluations taken from the count groups, the
 *                          groups expanded again on their own, and the
 *                          likelihood bounds taken from the groups
 *   qb_tail_switches(fallback, check) the weightless tail: every proof
 *                          treated as failed; or every proven bin fitted
 *                          anyway and checked
 *   qb_tail_counters(reset) tail bins proven, proofs the exact chain
 *                          contradicts
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

#include <R.h>
#include <Rinternals.h>

static void* quorvel_symbol(const char* name) {
    const char* path = getenv("QB_QUORVEL_SO");
    void* h = path ? dlopen(path, RTLD_LAZY | RTLD_NOLOAD) : NULL;
    void* f = h ? dlsym(h, name) : NULL;
    if (!f) Rf_error("fast_switch: cannot find %s in %s", name, path ? path : "(QB_QUORVEL_SO unset)");
    return f;
}

SEXP qb_exact_only(SEXP on) {
    void (*set)(int) = (void (*)(int))quorvel_symbol("quorvel_set_exact_only");
    set(Rf_asLogical(on) == TRUE);
    return R_NilValue;
}

SEXP qb_fast_counters(SEXP reset) {
    void (*get)(double*, int) = (void (*)(double*, int))quorvel_symbol("quorvel_fast_counters");
    SEXP out = PROTECT(Rf_allocVector(REALSXP, 11));
    /* Builds before bars_skipped fill only the first 10. */
    for (int j = 0; j < 11; ++j) REAL(out)[j] = 0.0;
    get(REAL(out), Rf_asLogical(reset) == TRUE);
    UNPROTECT(1);
    return out;
}

SEXP qb_check_bounds(SEXP on) {
    void (*set)(int) = (void (*)(int))quorvel_symbol("quorvel_set_check_bounds");
    set(Rf_asLogical(on) == TRUE);
    return R_NilValue;
}

SEXP qb_check_decisions(SEXP on) {
    void (*set)(int) = (void (*)(int))quorvel_symbol("quorvel_set_check_decisions");
    set(Rf_asLogical(on) == TRUE);
    return R_NilValue;
}

SEXP qb_decision_misses(SEXP reset) {
    double (*get)(int) = (double (*)(int))quorvel_symbol("quorvel_decision_misses");
    return Rf_ScalarReal(get(Rf_asLogical(reset) == TRUE));
}

SEXP qb_group_counters(SEXP reset) {
    void (*get)(double*, int) = (void (*)(double*, int))quorvel_symbol("quorvel_group_counters");
    SEXP out = PROTECT(Rf_allocVector(REALSXP, 3));
    get(REAL(out), Rf_asLogical(reset) == TRUE);
    UNPROTECT(1);
    return out;
}

SEXP qb_tail_switches(SEXP fallback, SEXP check) {
    void (*set)(int, int) = (void (*)(int, int))quorvel_symbol("quorvel_set_tail_switches");
    set(Rf_asLogical(fallback) == TRUE, Rf_asLogical(check) == TRUE);
    return R_NilValue;
}

SEXP qb_tail_counters(SEXP reset) {
    void (*get)(double*, int) = (void (*)(double*, int))quorvel_symbol("quorvel_tail_counters");
    SEXP out = PROTECT(Rf_allocVector(REALSXP, 2));
    get(REAL(out), Rf_asLogical(reset) == TRUE);
    UNPROTECT(1);
    return out;
}
