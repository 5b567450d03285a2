// Ties a forked child's life to the process that forked it: children of a
// manager killed with kill -9 were seen still running 10 s later, with
// nobody left to take their results.
#ifndef QUORVEL_R_PROCESS_H
#define QUORVEL_R_PROCESS_H

#include <Rinternals.h>

extern "C" {
// In a forked child: asks the kernel to kill this process when its parent
// ends, and ends it now if the parent (process id `parent`) already has.
// TRUE where the platform can do this, FALSE elsewhere.
SEXP _Quorvel_die_with_parent(SEXP parent);
}

#endif
