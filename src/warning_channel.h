// Calls into R that may leave by R's own unwinding (a warning turned into an
// error by options(warn = 2), an allocation R cannot satisfy). They run under
// unwind protection, so the jump becomes a C++ exception: working arrays and
// handles are released and the caller's RNG scope is left on every path.
#ifndef QUORVEL_WARNING_CHANNEL_H
#define QUORVEL_WARNING_CHANNEL_H

#include <Rcpp.h>

#include <cstring>
#include <string>
#include <utility>

namespace quorvel {

// R truncates warning messages, so only this many bytes (with the NUL) are kept.
const std::size_t warning_buffer_size = 8192;

// printf-style: each %s prints its argument in its natural text form.
template <typename... Args>
void raise_warning(const char* fmt, Args&&... args) {
    const std::string message = tfm::format(fmt, std::forward<Args>(args)...);
    char buffer[warning_buffer_size];
    const std::size_t n = message.size() < warning_buffer_size - 1
                              ? message.size()
                              : warning_buffer_size - 1;
    std::memcpy(buffer, message.data(), n);
    buffer[n] = '\0';
    Rcpp::unwindProtect([&]() -> SEXP {
        Rf_warning("%s", buffer);
        return R_NilValue;
    });
}

// A zero-filled R double vector of length n; R refuses a negative n.
inline SEXP alloc_zero_real(R_xlen_t n) {
    SEXP x = Rcpp::unwindProtect([&]() -> SEXP { return Rf_allocVector(REALSXP, n); });
    if (n > 0) std::memset(REAL(x), 0, sizeof(double) * static_cast<std::size_t>(n));
    return x;
}

}  // namespace quorvel

#endif
