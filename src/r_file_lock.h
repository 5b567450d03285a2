// An exclusive lock on a file, for processes of one machine that take
// turns at a shared resource (forked workers writing one results file).
// The kernel drops the lock when its holder dies, so a killed worker never
// leaves the others waiting.
#ifndef QUORVEL_R_FILE_LOCK_H
#define QUORVEL_R_FILE_LOCK_H

#include <Rinternals.h>

extern "C" {
// Waits for the lock on `path` (created if missing); returns its handle, or
// -1 where the platform has no such locks.
SEXP _Quorvel_lock_acquire(SEXP path);
// Releases a lock taken by _Quorvel_lock_acquire().
SEXP _Quorvel_lock_release(SEXP handle);
}

#endif
