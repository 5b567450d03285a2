// The routine that fits chunks of genes in native threads over the core.
#ifndef QUORVEL_R_THREADS_H
#define QUORVEL_R_THREADS_H

#include <Rcpp.h>

// .Call(_Quorvel_threads, op, engine, args): op "open" (args: list of the
// cell totals, the fit's parameters and the options: threads, and the
// logicals per_cell, console, exact_only, check_bounds; returns the engine),
// "submit" (args: a chunk's counts; returns at once), "collect" (waits for
// the oldest chunk submitted and returns its results) or "close".
extern "C" SEXP _Quorvel_threads(SEXP op, SEXP engine, SEXP args);

#endif
