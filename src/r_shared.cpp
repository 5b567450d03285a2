/*
 * Moves doubles between forked processes through anonymous shared mappings, each held by an R
 * external pointer. A buffer has to exist before the fork, so that parent and child see the same
 * pages; one side then copies values in and the other copies them out. Each access first unwraps
 * the pointer and then checks the requested range against the buffer's length, raising an R error
 * if either fails. Nothing here locks or signals, so callers must make sure that writes have
 * finished before they read.
 */
#include "r_shared.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__unix__) || defined(__APPLE__)
#include <sys/mman.h>
#include <unistd.h>
#define QUORVEL_HAVE_SHARED 1
#endif

namespace {

// A mapping and its length in doubles, behind an external pointer: kept out
// of R's heap so that making one does not set off R's garbage collector.
struct Shared {
    double* data;
    R_xlen_t length;
    // The size given to mmap, which munmap needs again; an empty buffer has length 0 but 1 byte
    // here.
    std::size_t bytes;
};

Shared* shared_of(SEXP buffer) {
    if (TYPEOF(buffer) != EXTPTRSXP) {
        Rf_error("internal: not a shared buffer");
    }
    Shared* s = static_cast<Shared*>(R_ExternalPtrAddr(buffer));
    if (s == nullptr) {
        Rf_error("internal: a shared buffer already released");
    }
    return s;
}

// Unmaps this process's view only; other processes keep theirs. Clearing the pointer makes a
// second call return early.
void shared_finalize(SEXP buffer) {
    Shared* s = static_cast<Shared*>(R_ExternalPtrAddr(buffer));
    if (s == nullptr) {
        return;
    }
#ifdef QUORVEL_HAVE_SHARED
    munmap(s->data, s->bytes);
#endif
    delete s;
    R_ClearExternalPtr(buffer);
}

R_xlen_t as_index(SEXP x, const char* what) {
    const double v = Rf_asReal(x);
    // The negated test also refuses NaN and NA. Up to the bound, 2^52, a double holds whole
    // numbers exactly; a fraction is cut, so 2.7 gives 2.
    if (!(v >= 0) || v > 4503599627370496.0) {
        Rf_error("internal: invalid %s", what);
    }
    return static_cast<R_xlen_t>(v);
}

// Element `offset` of a shared buffer, once [offset, offset + n) is checked
// to lie inside it.
double* inside(Shared* s, SEXP offset, R_xlen_t n, const char* what) {
    const R_xlen_t at = as_index(offset, "offset into a shared buffer");
    // Comparing with the room left avoids overflow in at + n. With length 10 and offset 8, n = 2
    // passes and n = 3 fails.
    if (at > s->length || n > s->length - at) {
        Rf_error("internal: %s past the end of a shared buffer", what);
    }
    return s->data + at;
}

}  // namespace

SEXP _Quorvel_shared_doubles(SEXP n) {
#ifdef QUORVEL_HAVE_SHARED
    const R_xlen_t len = as_index(n, "length of a shared buffer");
    // mmap refuses a length of zero, so an empty buffer still maps one byte.
    const std::size_t bytes = len > 0 ? static_cast<std::size_t>(len) * sizeof(double) : 1;
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANON,
                   -1, 0);
    if (p == MAP_FAILED) {
        return R_NilValue;
    }
    Shared* s = new Shared{static_cast<double*>(p), len, bytes};
    SEXP out = PROTECT(R_MakeExternalPtr(s, R_NilValue, R_NilValue));
    R_RegisterCFinalizerEx(out, shared_finalize, FALSE);
    UNPROTECT(1);
    return out;
#else
    (void)n;
    return R_NilValue;
#endif
}

SEXP _Quorvel_put_doubles(SEXP buffer, SEXP offset, SEXP values) {
    Shared* s = shared_of(buffer);
    if (TYPEOF(values) != REALSXP) {
        Rf_error("internal: put_doubles wants a double vector");
    }
    const R_xlen_t n = XLENGTH(values);
    double* to = inside(s, offset, n, "write");
    if (n > 0) {
        std::memcpy(to, REAL(values), n * sizeof(double));
    }
    return R_NilValue;
}

SEXP _Quorvel_get_doubles(SEXP buffer, SEXP offset, SEXP length) {
    Shared* s = shared_of(buffer);
    const R_xlen_t n = as_index(length, "length in a shared buffer");
    const double* from = inside(s, offset, n, "read");
    SEXP out = PROTECT(Rf_allocVector(REALSXP, n));
    if (n > 0) {
        std::memcpy(REAL(out), from, n * sizeof(double));
    }
    UNPROTECT(1);
    return out;
}

SEXP _Quorvel_release_doubles(SEXP buffer, SEXP offset, SEXP length) {
    Shared* s = shared_of(buffer);
    const R_xlen_t n = as_index(length, "length in a shared buffer");
    double* from = inside(s, offset, n, "release");
#if defined(QUORVEL_HAVE_SHARED) && defined(MADV_REMOVE)
    const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const std::uintptr_t lo = reinterpret_cast<std::uintptr_t>(from);
    const std::uintptr_t hi = reinterpret_cast<std::uintptr_t>(from + n);
    // Only pages wholly inside the range: a neighbour's data may share the
    // pages at its ends.
    const std::uintptr_t first = (lo + page - 1) / page * page;
    // With 4096-byte pages, bytes 1000 to 13000 shrink to 4096 to 12288, two pages. A range
    // covering no whole page leaves last <= first and releases nothing.
    const std::uintptr_t last = hi / page * page;
    if (last > first) {
        madvise(reinterpret_cast<void*>(first), last - first, MADV_REMOVE);
    }
#else
    (void)from;
#endif
    return R_NilValue;
}

SEXP _Quorvel_take_rows(SEXP dest, SEXP rows, SEXP buffer, SEXP offset) {
    Shared* s = shared_of(buffer);
    if (TYPEOF(dest) != REALSXP || !Rf_isMatrix(dest) || TYPEOF(rows) != INTSXP) {
        Rf_error("internal: take_rows wants a double matrix and integer rows");
    }
    if (MAYBE_SHARED(dest)) {
        return Rf_ScalarLogical(FALSE);
    }
    const R_xlen_t nrow = Rf_nrows(dest);
    const R_xlen_t ncol = Rf_ncols(dest);
    const R_xlen_t k = XLENGTH(rows);
    const double* in = inside(s, offset, k * ncol, "read");
    const int* r = INTEGER(rows);
    // All rows are checked before the first write, so an error leaves the matrix unchanged.
    for (R_xlen_t j = 0; j < k; ++j) {
        if (r[j] == NA_INTEGER || r[j] < 1 || r[j] > nrow) {
            Rf_error("internal: row %d is outside the result matrix", r[j]);
        }
    }
    double* out = REAL(dest);
    // Column by column, so that the writes run along the matrix's memory.
    for (R_xlen_t c = 0; c < ncol; ++c) {
        double* col = out + c * nrow;
        for (R_xlen_t j = 0; j < k; ++j) {
            // The block is row-major and the matrix column-major: with ncol = 3 and nrow = 10, j =
            // 1 and c = 2 read in[5], and r[1] = 4 puts it at out[23].
            col[r[j] - 1] = in[j * ncol + c];
        }
    }
    return Rf_ScalarLogical(TRUE);
}
