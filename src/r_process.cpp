#include "r_process.h"

#ifdef __linux__
#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>
#endif

SEXP _Quorvel_die_with_parent(SEXP parent) {
#ifdef __linux__
    const int expected = Rf_asInteger(parent);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have ended between the fork and the request above; the
    // child was then handed to another process and no signal will come.
    if (expected != NA_INTEGER && getppid() != expected) {
        _exit(1);
    }
    return Rf_ScalarLogical(TRUE);
#else
    (void)parent;
    return Rf_ScalarLogical(FALSE);
#endif
}
