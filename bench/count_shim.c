/* Counting shim for the floor benchmark, loaded with LD_PRELOAD into a child
 * R process that makes one real call of the routine. The library's calls to
 * its exported fit functions, to Fukushima::LambertW0 (and its block form,
 * which the passes over cells use) and to expm1 go through
 * the dynamic linker, so definitions here take them over; each one counts,
 * records a sample of its arguments and forwards to the real function.
 *
 * Counted while active:
 *   fits (fitfrac or fit_offset, whichever the routine calls);
 *   cells of every F evaluation (normalization), by branch: W0(exp(y)) or the
 *   asymptotic form for y > 50 (NaN exponents are skipped, as there);
 *   cells of the closing pass of each fit (inside fitfrac, after the root);
 *   every W0, expm1 and log call (W0 calls made outside the fits, e.g. to
 *   recompute a fraction, are kept apart), and every error-bar bisection;
 *   of every outer fit its offset and variance, in call order, with a run
 *   of its fractions (the floor of the exact results, unavoidable.R, reads
 *   the bins' offsets and fractions of the exact path from these).
 * The R side checks that the W0 calls seen inside the F evaluations equal the
 * W0 cells classified there, so a build whose fits no longer pass through
 * these hooks is refused rather than counted wrong.
 *
 * Samples (for the unit-time loops): from every F evaluation a run of
 * consecutive cells at a rotating offset, in cell order; of the expm1 calls,
 * every stride-th run of 64 consecutive calls, in call order.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <R.h>
#include <Rinternals.h>

typedef struct {
    const double* begin;
    const double* end;
    const double* cap;
} dvec; /* layout of std::vector<double> in libstdc++ */

typedef double (*norm_fn)(const dvec*, double);
typedef double (*fit_fn)(double*, double, const double*, int, double, double,
                         const double*, double);
typedef double (*eps_fn)(double, double, double, double);
typedef double (*w0_fn)(double);
typedef void (*w0_block_fn)(const double*, double*, int);
typedef double (*expm1_fn)(double);
typedef double (*log_fn)(double);

static norm_fn real_norm;
static fit_fn real_fit;
static fit_fn real_fit_offset;
static eps_fn real_eps;
static w0_fn real_w0;
static w0_block_fn real_w0_block;
static expm1_fn real_expm1;
static log_fn real_log;

static int active;
static int in_norm;
static int in_fit;
static long long expm1_stride = 1;
static long long norm_calls, fit_calls, eps_calls;
static long long norm_w0_cells, norm_asym_cells, norm_nan_cells;
static long long final_w0_cells, final_asym_cells;
static long long w0_calls, w0_in_norm, w0_in_fit, expm1_calls, log_calls;

/* Per outer fit: offset, variance, and a run of FIT_RUN fractions. */
#define FIT_CAP 4096
#define FIT_RUN 256
static double fit_x[FIT_CAP], fit_v[FIT_CAP];
static double* fit_frac;
static long long n_fits;

#define RUN 256
#define CAP (1 << 21)
static double* sample_w0;
static double* sample_asym;
static double* sample_expm1;
static long long n_sample_w0, n_sample_asym, n_sample_expm1;

static void* quorvel_symbol(const char* name) {
    const char* path = getenv("QB_QUORVEL_SO");
    void* h = path ? dlopen(path, RTLD_LAZY | RTLD_NOLOAD) : NULL;
    void* f = h ? dlsym(h, name) : NULL;
    if (!f) {
        fprintf(stderr, "count_shim: cannot find %s in %s\n", name,
                path ? path : "(QB_QUORVEL_SO unset)");
        abort();
    }
    return f;
}

double _Z13normalizationRKSt6vectorIdSaIdEEd(const dvec* v, double x) {
    if (!real_norm) real_norm = (norm_fn)quorvel_symbol("_Z13normalizationRKSt6vectorIdSaIdEEd");
    if (!active) return real_norm(v, x);
    const long long n = (long long)(v->end - v->begin);
    const long long from = n > RUN ? (norm_calls * 7919) % (n - RUN) : 0;
    const long long to = n > RUN ? from + RUN : n;
    for (long long i = 0; i < n; ++i) {
        const double y = v->begin[i] - x;
        const int keep = i >= from && i < to;
        if (isnan(y)) {
            ++norm_nan_cells;
        } else if (y > 50.0) {
            ++norm_asym_cells;
            if (keep && n_sample_asym < CAP) sample_asym[n_sample_asym++] = y;
        } else {
            ++norm_w0_cells;
            if (keep && n_sample_w0 < CAP) sample_w0[n_sample_w0++] = y;
        }
    }
    ++norm_calls;
    in_norm = 1;
    const double r = real_norm(v, x);
    in_norm = 0;
    return r;
}

/* One fit, whichever entry the library uses: fitfrac (totals) or
 * fit_offset (log totals). fitfrac may call fit_offset; only the outer call
 * is accounted. */
static double hooked_fit(fit_fn real, double* fractions, double start, const double* g,
                         int cells, double total, double variance, const double* totals,
                         double prior_b) {
    if (!active || in_fit) return real(fractions, start, g, cells, total, variance, totals, prior_b);
    const long long direct_before = w0_in_fit;
    in_fit = 1;
    const double x = real(fractions, start, g, cells, total, variance, totals, prior_b);
    in_fit = 0;
    const long long direct = w0_in_fit - direct_before;
    if (n_fits < FIT_CAP) {
        fit_x[n_fits] = x;
        fit_v[n_fits] = variance;
        const long long from = cells > FIT_RUN ? (n_fits * 7919) % (cells - FIT_RUN) : 0;
        for (int j = 0; j < FIT_RUN; ++j)
            fit_frac[n_fits * FIT_RUN + j] = from + j < cells ? fractions[from + j] : NAN;
        ++n_fits;
    }
    ++fit_calls;
    /* A fit that gives up returns NaN before its closing pass; otherwise the
     * pass evaluates every cell once, by W0 or by the asymptotic form. */
    const int closed = !(isnan(x) && direct == 0);
    if (closed) {
        final_w0_cells += direct;
        final_asym_cells += (long long)cells - direct;
    }
    return x;
}

double _Z7fitfracPddPKdiddS1_d(double* fractions, double start, const double* g,
                               int cells, double total, double variance,
                               const double* totals, double prior_b) {
    if (!real_fit) real_fit = (fit_fn)quorvel_symbol("_Z7fitfracPddPKdiddS1_d");
    return hooked_fit(real_fit, fractions, start, g, cells, total, variance, totals, prior_b);
}

double _Z10fit_offsetPddPKdiddS1_d(double* fractions, double start, const double* g,
                                   int cells, double total, double variance,
                                   const double* log_totals, double prior_b) {
    if (!real_fit_offset) real_fit_offset = (fit_fn)quorvel_symbol("_Z10fit_offsetPddPKdiddS1_d");
    return hooked_fit(real_fit_offset, fractions, start, g, cells, total, variance, log_totals,
                      prior_b);
}

double _Z13get_epsilon_2dddd(double delta, double variance, double total,
                             double fraction) {
    if (!real_eps) real_eps = (eps_fn)quorvel_symbol("_Z13get_epsilon_2dddd");
    if (!active) return real_eps(delta, variance, total, fraction);
    ++eps_calls;
    return real_eps(delta, variance, total, fraction);
}

/* The block form counts one call per argument; the arguments it finishes
 * with the scalar function (its rare branches) are not counted again. */
static int in_block;

void _ZN9Fukushima14LambertW0BlockEPKdPdi(const double* z, double* w, int n) {
    if (!real_w0_block)
        real_w0_block = (w0_block_fn)quorvel_symbol("_ZN9Fukushima14LambertW0BlockEPKdPdi");
    if (active && n > 0) {
        w0_calls += n;
        if (in_norm) {
            w0_in_norm += n;
        } else if (in_fit) {
            w0_in_fit += n;
        }
    }
    in_block = 1;
    real_w0_block(z, w, n);
    in_block = 0;
}

double _ZN9Fukushima9LambertW0Ed(double z) {
    if (!real_w0) real_w0 = (w0_fn)quorvel_symbol("_ZN9Fukushima9LambertW0Ed");
    if (active && !in_block) {
        ++w0_calls;
        if (in_norm) {
            ++w0_in_norm;
        } else if (in_fit) {
            ++w0_in_fit;
        }
    }
    return real_w0(z);
}

double expm1(double a) {
    if (!real_expm1) real_expm1 = (expm1_fn)dlsym(RTLD_NEXT, "expm1");
    if (active) {
        if ((expm1_calls / 64) % expm1_stride == 0 && n_sample_expm1 < CAP)
            sample_expm1[n_sample_expm1++] = a;
        ++expm1_calls;
    }
    return real_expm1(a);
}

double log(double a) {
    if (!real_log) real_log = (log_fn)dlsym(RTLD_NEXT, "log");
    if (active) ++log_calls;
    return real_log(a);
}

/* R entry points, called with .Call after dyn.load of this same file. */

SEXP qb_start(SEXP stride) {
    if (!sample_w0) {
        sample_w0 = malloc(sizeof(double) * CAP);
        sample_asym = malloc(sizeof(double) * CAP);
        sample_expm1 = malloc(sizeof(double) * CAP);
        fit_frac = malloc(sizeof(double) * FIT_CAP * FIT_RUN);
        if (!sample_w0 || !sample_asym || !sample_expm1 || !fit_frac) Rf_error("out of memory");
    }
    expm1_stride = (long long)Rf_asReal(stride);
    if (expm1_stride < 1) expm1_stride = 1;
    norm_calls = fit_calls = eps_calls = 0;
    norm_w0_cells = norm_asym_cells = norm_nan_cells = 0;
    final_w0_cells = final_asym_cells = 0;
    w0_calls = w0_in_norm = w0_in_fit = expm1_calls = log_calls = 0;
    n_fits = 0;
    n_sample_w0 = n_sample_asym = n_sample_expm1 = 0;
    active = 1;
    return R_NilValue;
}

SEXP qb_stop(void) {
    active = 0;
    const char* names[] = {"norm_calls", "fit_calls", "eps_calls",
                           "norm_w0_cells", "norm_asym_cells", "norm_nan_cells",
                           "final_w0_cells", "final_asym_cells", "w0_calls",
                           "w0_in_norm", "w0_in_fit", "expm1_calls", "log_calls"};
    const long long vals[] = {norm_calls, fit_calls, eps_calls,
                              norm_w0_cells, norm_asym_cells, norm_nan_cells,
                              final_w0_cells, final_asym_cells, w0_calls,
                              w0_in_norm, w0_in_fit, expm1_calls, log_calls};
    const int k = (int)(sizeof(vals) / sizeof(vals[0]));
    SEXP out = PROTECT(Rf_allocVector(REALSXP, k + 3));
    SEXP nm = PROTECT(Rf_allocVector(STRSXP, k + 3));
    for (int i = 0; i < k; ++i) {
        REAL(out)[i] = (double)vals[i];
        SET_STRING_ELT(nm, i, Rf_mkChar(names[i]));
    }
    REAL(out)[k] = (double)n_sample_w0;
    REAL(out)[k + 1] = (double)n_sample_asym;
    REAL(out)[k + 2] = (double)n_sample_expm1;
    SET_STRING_ELT(nm, k, Rf_mkChar("sample_w0"));
    SET_STRING_ELT(nm, k + 1, Rf_mkChar("sample_asym"));
    SET_STRING_ELT(nm, k + 2, Rf_mkChar("sample_expm1"));
    Rf_setAttrib(out, R_NamesSymbol, nm);
    UNPROTECT(2);
    return out;
}

SEXP qb_samples(void) {
    SEXP out = PROTECT(Rf_allocVector(VECSXP, 3));
    const double* src[3] = {sample_w0, sample_asym, sample_expm1};
    const long long len[3] = {n_sample_w0, n_sample_asym, n_sample_expm1};
    for (int j = 0; j < 3; ++j) {
        SEXP v = Rf_allocVector(REALSXP, (R_xlen_t)len[j]);
        SET_VECTOR_ELT(out, j, v);
        if (len[j]) memcpy(REAL(v), src[j], sizeof(double) * (size_t)len[j]);
    }
    UNPROTECT(1);
    return out;
}

/* The outer fits since qb_start: offsets, variances, and a FIT_RUN x fits
 * matrix of fractions (a run of consecutive cells per fit; NaN past the
 * end). */
SEXP qb_fits(void) {
    SEXP out = PROTECT(Rf_allocVector(VECSXP, 3));
    SEXP x = Rf_allocVector(REALSXP, (R_xlen_t)n_fits);
    SET_VECTOR_ELT(out, 0, x);
    SEXP v = Rf_allocVector(REALSXP, (R_xlen_t)n_fits);
    SET_VECTOR_ELT(out, 1, v);
    SEXP f = Rf_allocMatrix(REALSXP, FIT_RUN, (int)n_fits);
    SET_VECTOR_ELT(out, 2, f);
    if (n_fits) {
        memcpy(REAL(x), fit_x, sizeof(double) * (size_t)n_fits);
        memcpy(REAL(v), fit_v, sizeof(double) * (size_t)n_fits);
        memcpy(REAL(f), fit_frac, sizeof(double) * (size_t)(n_fits * FIT_RUN));
    }
    UNPROTECT(1);
    return out;
}
