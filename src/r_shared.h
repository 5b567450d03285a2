// Memory that forked children write and their manager reads: a child's
// cell results go straight into a buffer mapped shared before the fork,
// instead of being serialised back through a pipe and rebuilt in the
// manager, where every chunk's copy fed R's garbage collector (0.7 s of
// collections in the manager of a 2,000 x 5,000 run on 15 workers).
#ifndef QUORVEL_R_SHARED_H
#define QUORVEL_R_SHARED_H

#include <Rinternals.h>

extern "C" {
// A buffer of `n` doubles (an external pointer) shared with the processes
// forked after it is made; NULL where the platform has no such mapping or
// it cannot be had.
SEXP _Quorvel_shared_doubles(SEXP n);
// Copies `values` into `buffer` from element `offset` (0-based) on.
SEXP _Quorvel_put_doubles(SEXP buffer, SEXP offset, SEXP values);
// Elements [offset, offset + length) of `buffer`, as a new double vector.
SEXP _Quorvel_get_doubles(SEXP buffer, SEXP offset, SEXP length);
// Gives the whole pages of elements [offset, offset + length) of a shared
// buffer back to the system; they read as zeros after. Does nothing where
// the platform cannot.
SEXP _Quorvel_release_doubles(SEXP buffer, SEXP offset, SEXP length);
// Into rows `rows` (1-based) of the matrix `dest`, in place: row k of a
// block of length(rows) rows x ncol(dest) held row after row in `buffer`
// from element `offset` on. FALSE, with nothing written, when `dest` is
// referenced elsewhere and must not be changed in place.
SEXP _Quorvel_take_rows(SEXP dest, SEXP rows, SEXP buffer, SEXP offset);
}

#endif
