/*
 * Declares one C-linkage routine that takes and returns R objects.
 */
#ifndef QUORVEL_R_DURABLE_H
#define QUORVEL_R_DURABLE_H

#include <Rinternals.h>

extern "C" SEXP _Quorvel_durable(SEXP op, SEXP path, SEXP data);

#endif
