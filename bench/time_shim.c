/* Timing shim for the R-layer benchmarks, loaded with LD_PRELOAD. It takes
 * over the core's entry, quorvel::infer_gene (the library calls it through
 * its PLT, which resolves to this definition first), and adds the CPU time
 * of every gene's fit, on whichever thread runs it, to counters in a shared
 * anonymous mapping made at load: forked processes inherit the mapping, so
 * the caller reads the sum over all of them. The core itself runs
 * unchanged.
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

/* quorvel::infer_gene(const GeneInput&, GeneResult*, Sink&, const Options&,
 * Counters*), by its mangled name; the references are pointers here. */
typedef void (*infer_fn)(const void*, void*, void*, const void*, void*);
#define INFER_GENE _ZN7quorvel10infer_geneERKNS_9GeneInputEPNS_10GeneResultERNS_4SinkERKNS_7OptionsEPNS_8CountersE
#define STR2(x) #x
#define STR(x) STR2(x)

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

/* The library is loaded with local symbols, so it is looked up by its path
 * (QB_QUORVEL_SO), not through RTLD_NEXT. */
static infer_fn resolve(void) {
    const char* path = getenv("QB_QUORVEL_SO");
    void* h = path ? dlopen(path, RTLD_LAZY | RTLD_NOLOAD) : NULL;
    infer_fn f = h ? (infer_fn)dlsym(h, STR(INFER_GENE)) : NULL;
    if (!f) {
        fprintf(stderr, "time_shim: quorvel::infer_gene was not found in QB_QUORVEL_SO\n");
        abort();
    }
    return f;
}

static infer_fn real_infer;

void INFER_GENE(const void* input, void* result, void* sink, const void* options,
                void* counters) {
    /* A benign race: every thread resolves the same address. */
    if (!real_infer) real_infer = resolve();
    const long long c0 = ns(CLOCK_THREAD_CPUTIME_ID);
    const long long w0 = ns(CLOCK_MONOTONIC);
    real_infer(input, result, sink, options, counters);
    __atomic_add_fetch(&sh->cpu_ns, ns(CLOCK_THREAD_CPUTIME_ID) - c0, __ATOMIC_RELAXED);
    __atomic_add_fetch(&sh->wall_ns, ns(CLOCK_MONOTONIC) - w0, __ATOMIC_RELAXED);
    __atomic_add_fetch(&sh->calls, 1, __ATOMIC_RELAXED);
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
