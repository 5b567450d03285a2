// The core's messages as R's own: warnings raised with Rf_warning at the
// moment the core raises them, console lines on R's error console.
#ifndef QUORVEL_R_SINK_H
#define QUORVEL_R_SINK_H

#include "core/call_context.h"

#include <Rcpp.h>

#include <string>

namespace quorvel {

class RSink : public Sink {
public:
    // Runs under unwind protection: when options(warn = 2) turns the warning
    // into an error, R's jump becomes a C++ exception that releases the
    // core's arrays on its way out.
    void warning(const std::string& text) override;
    // Written through Rcpp's error-console stream, which flushes the console
    // at the line's end.
    void console(const std::string& line) override;
};

// The sink of R's thread, also the core's default (see R_init_Quorvel).
RSink& r_sink();

// A zero-filled R double vector of length n; R refuses a negative n.
SEXP alloc_zero_real(R_xlen_t n);

}  // namespace quorvel

#endif
