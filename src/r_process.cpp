#include "r_process.h"

#ifdef __linux__
#include <csignal>
#include <signal.h>
#include <sys/types.h>
#include <sys/prctl.h>
#include <unistd.h>
#endif

SEXP _Quorvel_die_with_parent(SEXP parent) {
#ifdef __linux__
    const int expected = Rf_asInteger(parent);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have ended between the fork and the request above; the
    // child was then handed to another process and no signal will come, so
    // it sends itself the one it missed.
    if (expected != NA_INTEGER && getppid() != expected) {
        kill(getpid(), SIGKILL);
    }
    return Rf_ScalarLogical(TRUE);
#else
    (void)parent;
    return Rf_ScalarLogical(FALSE);
#endif
}
