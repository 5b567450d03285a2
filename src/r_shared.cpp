#include "r_shared.h"

#include <R_ext/Rallocators.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__unix__) || defined(__APPLE__)
#include <sys/mman.h>
#include <unistd.h>
#define QUORVEL_HAVE_SHARED 1
#endif

namespace {

#ifdef QUORVEL_HAVE_SHARED
// The mapping's length is kept in front of what R is given, for munmap.
constexpr std::size_t kHeader = 16;

void* shared_alloc(R_allocator_t*, std::size_t size) {
    const std::size_t total = size + kHeader;
    void* base = mmap(nullptr, total, PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANON, -1, 0);
    if (base == MAP_FAILED) {
        return nullptr;
    }
    std::memcpy(base, &total, sizeof total);
    return static_cast<char*>(base) + kHeader;
}

void shared_free(R_allocator_t*, void* ptr) {
    char* base = static_cast<char*>(ptr) - kHeader;
    std::size_t total;
    std::memcpy(&total, base, sizeof total);
    munmap(base, total);
}

R_allocator_t shared_allocator = {shared_alloc, shared_free, nullptr, nullptr};
#endif

R_xlen_t as_index(SEXP x, const char* what) {
    const double v = Rf_asReal(x);
    if (!(v >= 0) || v > 4503599627370496.0) {
        Rf_error("internal: invalid %s", what);
    }
    return static_cast<R_xlen_t>(v);
}

}  // namespace

SEXP _Quorvel_shared_doubles(SEXP n) {
#ifdef QUORVEL_HAVE_SHARED
    const R_xlen_t len = as_index(n, "length of a shared buffer");
    // allocVector3 raises R's memory error if the mapping fails.
    return Rf_allocVector3(REALSXP, len, &shared_allocator);
#else
    (void)n;
    return R_NilValue;
#endif
}

SEXP _Quorvel_put_doubles(SEXP buffer, SEXP offset, SEXP values) {
    if (TYPEOF(buffer) != REALSXP || TYPEOF(values) != REALSXP) {
        Rf_error("internal: put_doubles wants double vectors");
    }
    const R_xlen_t at = as_index(offset, "offset into a shared buffer");
    const R_xlen_t n = XLENGTH(values);
    if (at > XLENGTH(buffer) || n > XLENGTH(buffer) - at) {
        Rf_error("internal: write past the end of a shared buffer");
    }
    if (n > 0) {
        std::memcpy(REAL(buffer) + at, REAL(values), n * sizeof(double));
    }
    return R_NilValue;
}

SEXP _Quorvel_release_doubles(SEXP buffer, SEXP offset, SEXP length) {
    if (TYPEOF(buffer) != REALSXP) {
        Rf_error("internal: release_doubles wants a double vector");
    }
    const R_xlen_t at = as_index(offset, "offset into a shared buffer");
    const R_xlen_t n = as_index(length, "length in a shared buffer");
    if (at > XLENGTH(buffer) || n > XLENGTH(buffer) - at) {
        Rf_error("internal: release past the end of a shared buffer");
    }
#if defined(QUORVEL_HAVE_SHARED) && defined(MADV_REMOVE)
    const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const std::uintptr_t from = reinterpret_cast<std::uintptr_t>(REAL(buffer) + at);
    const std::uintptr_t to = reinterpret_cast<std::uintptr_t>(REAL(buffer) + at + n);
    // Only pages wholly inside the range: a neighbour's data may share the
    // pages at its ends.
    const std::uintptr_t first = (from + page - 1) / page * page;
    const std::uintptr_t last = to / page * page;
    if (last > first) {
        madvise(reinterpret_cast<void*>(first), last - first, MADV_REMOVE);
    }
#endif
    return R_NilValue;
}

SEXP _Quorvel_take_rows(SEXP dest, SEXP rows, SEXP buffer, SEXP offset) {
    if (TYPEOF(dest) != REALSXP || !Rf_isMatrix(dest) ||
        TYPEOF(rows) != INTSXP || TYPEOF(buffer) != REALSXP) {
        Rf_error("internal: take_rows wants a double matrix, integer rows "
                 "and a double buffer");
    }
    if (MAYBE_SHARED(dest)) {
        return Rf_ScalarLogical(FALSE);
    }
    const R_xlen_t nrow = Rf_nrows(dest);
    const R_xlen_t ncol = Rf_ncols(dest);
    const R_xlen_t k = XLENGTH(rows);
    const R_xlen_t at = as_index(offset, "offset into a shared buffer");
    if (at > XLENGTH(buffer) || k * ncol > XLENGTH(buffer) - at) {
        Rf_error("internal: read past the end of a shared buffer");
    }
    const int* r = INTEGER(rows);
    for (R_xlen_t j = 0; j < k; ++j) {
        if (r[j] == NA_INTEGER || r[j] < 1 || r[j] > nrow) {
            Rf_error("internal: row %d is outside the result matrix", r[j]);
        }
    }
    double* out = REAL(dest);
    const double* in = REAL(buffer) + at;
    // Column by column, so that the writes run along the matrix's memory.
    for (R_xlen_t c = 0; c < ncol; ++c) {
        double* col = out + c * nrow;
        for (R_xlen_t j = 0; j < k; ++j) {
            col[r[j] - 1] = in[j * ncol + c];
        }
    }
    return Rf_ScalarLogical(TRUE);
}
