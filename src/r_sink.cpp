/*
 * Passes the core's messages to R and allocates zeroed vectors, guarding R calls that may jump so
 * that C++ destructors still run.
 */
#include "r_sink.h"

#include <cstring>

namespace quorvel {

void RSink::warning(const std::string& text) {
    // The core has cut the text to what R keeps.
    char buffer[warning_buffer_size];
    const std::size_t n = text.size() < warning_buffer_size - 1 ? text.size()
                                                                : warning_buffer_size - 1;
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
    Rcpp::unwindProtect([&]() -> SEXP {
        // The fixed format keeps percent signs in the text literal.
        Rf_warning("%s", buffer);
        return R_NilValue;
    });
}

void RSink::console(const std::string& line) { Rcpp::Rcerr << line << std::endl; }

RSink& r_sink() {
    static RSink sink;
    return sink;
}

// The result comes back unprotected, so callers must protect it before allocating again.
SEXP alloc_zero_real(R_xlen_t n) {
    SEXP x = Rcpp::unwindProtect([&]() -> SEXP { return Rf_allocVector(REALSXP, n); });
    if (n > 0) std::memset(REAL(x), 0, sizeof(double) * static_cast<std::size_t>(n));
    return x;
}

}  // namespace quorvel
