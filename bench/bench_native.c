/* Native helpers of the benchmarks, loaded with dyn.load.
 *
 * qb_units: unit times of the evaluations that make the floor, each over a sample of
 * the arguments a real call used (recorded by count_shim.c), in the order
 * they were used. Fukushima::LambertW0 is the library's own, looked up in the
 * loaded Quorvel.so; exp, log and expm1 are the same libm the library calls.
 * Each loop sums its results, as the fit's loops do, so no call is dropped.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <malloc.h>
#include <math.h>
#include <time.h>

#include <R.h>
#include <Rinternals.h>

typedef double (*w0_fn)(double);
typedef void (*w0_block_fn)(const double*, double*, int);

static double now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + 1e-9 * (double)ts.tv_nsec;
}

static int cmp(const void* a, const void* b) {
    const double x = *(const double*)a, y = *(const double*)b;
    return (x > y) - (x < y);
}

static double median(double* v, int n) {
    qsort(v, (size_t)n, sizeof(double), cmp);
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

volatile double qb_sink;

/* Median over reps of seconds per element; kind 0: W0(exp(y)), 1: the
 * asymptotic form, 2: expm1(a), 3: exp(y) alone, 4: W0(z) alone on z = exp(y)
 * computed beforehand, 5: expm1(a) with each call waiting for the previous
 * one (its argument gets + 0 * previous result), as the halvings of one
 * error bar must, 6: W0(exp(y)) as the fits' passes take it, exp into a
 * block of 256 and the library's W0 over the block in lanes, 7: log(a).
 * Kinds 0-4, 6 and 7 let calls overlap, as independent cells can. */
SEXP qb_units(SEXP args, SEXP kind_, SEXP reps_, SEXP so_path) {
    const int kind = Rf_asInteger(kind_);
    const int reps = Rf_asInteger(reps_);
    const double* a = REAL(args);
    const R_xlen_t n = XLENGTH(args);
    if (n == 0 || reps < 1) return Rf_ScalarReal(NA_REAL);
    void* h = dlopen(CHAR(STRING_ELT(so_path, 0)), RTLD_LAZY | RTLD_NOLOAD);
    w0_fn w0 = h ? (w0_fn)dlsym(h, "_ZN9Fukushima9LambertW0Ed") : NULL;
    if (!w0) Rf_error("Fukushima::LambertW0 not found in the loaded Quorvel.so");
    w0_block_fn w0_block =
        h ? (w0_block_fn)dlsym(h, "_ZN9Fukushima14LambertW0BlockEPKdPdi") : NULL;
    if (kind == 6 && !w0_block) return Rf_ScalarReal(NA_REAL);
    double zb[256];
    double* z = NULL;
    if (kind == 4) {
        z = (double*)R_alloc((size_t)n, sizeof(double));
        for (R_xlen_t i = 0; i < n; ++i) z[i] = exp(a[i]);
    }
    double* t = (double*)R_alloc((size_t)reps, sizeof(double));
    for (int r = 0; r < reps; ++r) {
        double s = 0.0;
        const double t0 = now();
        switch (kind) {
        case 0:
            for (R_xlen_t i = 0; i < n; ++i) s = s + w0(exp(a[i]));
            break;
        case 1:
            for (R_xlen_t i = 0; i < n; ++i) {
                const double ly = log(a[i]);
                s = s + ((a[i] - ly) + ly / a[i]);
            }
            break;
        case 2:
            for (R_xlen_t i = 0; i < n; ++i) s = s + expm1(a[i]);
            break;
        case 3:
            for (R_xlen_t i = 0; i < n; ++i) s = s + exp(a[i]);
            break;
        case 4:
            for (R_xlen_t i = 0; i < n; ++i) s = s + w0(z[i]);
            break;
        case 5: {
            double prev = 0.0;
            for (R_xlen_t i = 0; i < n; ++i) {
                prev = expm1(a[i] + prev * 0.0);
                s = s + prev;
            }
            break;
        }
        case 6:
            for (R_xlen_t i0 = 0; i0 < n; i0 += 256) {
                const int len = n - i0 < 256 ? (int)(n - i0) : 256;
                for (int j = 0; j < len; ++j) zb[j] = exp(a[i0 + j]);
                w0_block(zb, zb, len);
                for (int j = 0; j < len; ++j) s = s + zb[j];
            }
            break;
        case 7:
            for (R_xlen_t i = 0; i < n; ++i) s = s + log(a[i]);
            break;
        default:
            Rf_error("unknown kind");
        }
        t[r] = (now() - t0) / (double)n;
        qb_sink = s;
    }
    return Rf_ScalarReal(median(t, reps));
}

/* Hands the heap's free pages back to the system, so that a resident-size
 * baseline taken next is not padded with memory the measured work would
 * merely reuse. */
SEXP qb_trim(void) {
    malloc_trim(0);
    return R_NilValue;
}
