// Ties a forked child's life to the process that forked it: a child left
// fitting after its manager was killed would run on, unseen, and then
// block for ever writing results nobody reads.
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
