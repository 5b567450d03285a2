/* Timing shim for the R-layer benchmarks, loaded with LD_PRELOAD. It takes
 * over the registered entry point (R registers the address the library's GOT
 * gives, which resolves to this definition first) and adds the CPU time of
 * every native call to counters in a shared anonymous mapping made at load:
 * forked workers (MulticoreParam) inherit the mapping, so the manager reads
 * the sum over all processes. The routine itself runs unchanged.
 *
 * Forked workers end through _exit; the hook below adds each one's whole CPU
 * time (its share of the R layer included) to the mapping first, so the
 * total does not depend on when, or whether, the manager reaps them.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <R.h>
#include <Rinternals.h>

typedef SEXP (*entry_fn)(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);

struct shared {
    long long cpu_ns;
    long long wall_ns;
    long long calls;
    long long exited_cpu_ns;
    long long exited;
};
static struct shared* sh;
static pid_t owner;

__attribute__((constructor)) static void init(void) {
    void* p = mmap(NULL, sizeof(struct shared), PROT_READ | PROT_WRITE,
                   MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
        perror("time_shim: mmap");
        abort();
    }
    sh = (struct shared*)p;
    owner = getpid();
}

static long long ns(clockid_t c) {
    struct timespec ts;
    clock_gettime(c, &ts);
    return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

static entry_fn resolve(const char* name) {
    const char* path = getenv("QB_QUORVEL_SO");
    void* h = path ? dlopen(path, RTLD_LAZY | RTLD_NOLOAD) : NULL;
    entry_fn f = h ? (entry_fn)dlsym(h, name) : NULL;
    if (!f) Rf_error("time_shim: %s was not found in QB_QUORVEL_SO", name);
    return f;
}

static SEXP timed(entry_fn f, SEXP a, SEXP b, SEXP c, SEXP d, SEXP e, SEXP f_,
                  SEXP g) {
    const long long c0 = ns(CLOCK_THREAD_CPUTIME_ID);
    const long long w0 = ns(CLOCK_MONOTONIC);
    SEXP r = f(a, b, c, d, e, f_, g);
    __atomic_add_fetch(&sh->cpu_ns, ns(CLOCK_THREAD_CPUTIME_ID) - c0, __ATOMIC_RELAXED);
    __atomic_add_fetch(&sh->wall_ns, ns(CLOCK_MONOTONIC) - w0, __ATOMIC_RELAXED);
    __atomic_add_fetch(&sh->calls, 1, __ATOMIC_RELAXED);
    return r;
}

/* Both routines that fit one gene: the plain one, and the one the R loop
 * calls, which keeps the core's warnings itself. */
static entry_fn real_entry;
static entry_fn real_collected;

SEXP _Quorvel_get_gene_expression_level(SEXP a, SEXP b, SEXP c, SEXP d, SEXP e,
                                        SEXP f, SEXP g) {
    if (!real_entry) real_entry = resolve("_Quorvel_get_gene_expression_level");
    return timed(real_entry, a, b, c, d, e, f, g);
}

SEXP _Quorvel_fit_gene_collected(SEXP a, SEXP b, SEXP c, SEXP d, SEXP e,
                                 SEXP f, SEXP g) {
    if (!real_collected) real_collected = resolve("_Quorvel_fit_gene_collected");
    return timed(real_collected, a, b, c, d, e, f, g);
}

typedef void (*exit_fn)(int);

void _exit(int status) {
    if (sh && getpid() != owner) {
        __atomic_add_fetch(&sh->exited_cpu_ns, ns(CLOCK_PROCESS_CPUTIME_ID), __ATOMIC_RELAXED);
        __atomic_add_fetch(&sh->exited, 1, __ATOMIC_RELAXED);
    }
    exit_fn real = (exit_fn)dlsym(RTLD_NEXT, "_exit");
    real(status);
    for (;;) {
    }
}

/* c(cpu seconds, wall seconds, calls, CPU seconds of the processes forked from
 * this one that have ended through _exit, their number) since the last reset. */
SEXP qb_native_time(SEXP reset) {
    SEXP out = PROTECT(Rf_allocVector(REALSXP, 5));
    REAL(out)[0] = 1e-9 * (double)__atomic_load_n(&sh->cpu_ns, __ATOMIC_RELAXED);
    REAL(out)[1] = 1e-9 * (double)__atomic_load_n(&sh->wall_ns, __ATOMIC_RELAXED);
    REAL(out)[2] = (double)__atomic_load_n(&sh->calls, __ATOMIC_RELAXED);
    REAL(out)[3] = 1e-9 * (double)__atomic_load_n(&sh->exited_cpu_ns, __ATOMIC_RELAXED);
    REAL(out)[4] = (double)__atomic_load_n(&sh->exited, __ATOMIC_RELAXED);
    if (Rf_asLogical(reset)) {
        __atomic_store_n(&sh->cpu_ns, 0, __ATOMIC_RELAXED);
        __atomic_store_n(&sh->wall_ns, 0, __ATOMIC_RELAXED);
        __atomic_store_n(&sh->calls, 0, __ATOMIC_RELAXED);
        __atomic_store_n(&sh->exited_cpu_ns, 0, __ATOMIC_RELAXED);
        __atomic_store_n(&sh->exited, 0, __ATOMIC_RELAXED);
    }
    UNPROTECT(1);
    return out;
}
