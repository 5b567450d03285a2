/*
 * Takes an exclusive flock on a named file and hands R the open descriptor as an integer, which
 * the release call needs to unlock and close it.
 */
#include "r_file_lock.h"

#ifndef _WIN32
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

SEXP _Quorvel_lock_acquire(SEXP path) {
    if (!Rf_isString(path) || Rf_length(path) != 1 || STRING_ELT(path, 0) == NA_STRING) {
        Rf_error("internal: a lock needs one file name");
    }
#ifdef _WIN32
    return Rf_ScalarInteger(-1);
#else
    const char* name = R_ExpandFileName(Rf_translateChar(STRING_ELT(path, 0)));
    const int fd = open(name, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        Rf_error("cannot open the lock file '%s' (%s)", name, std::strerror(errno));
    }
    // Waiting is interrupted by signals R handles; try again.
    while (flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            // close() may overwrite errno, so the reason is saved first; Rf_error does not return,
            // so the descriptor must be closed before it.
            const int err = errno;
            close(fd);
            Rf_error("cannot lock '%s' (%s)", name, std::strerror(err));
        }
    }
    return Rf_ScalarInteger(fd);
#endif
}

SEXP _Quorvel_lock_release(SEXP handle) {
#ifndef _WIN32
    const int fd = Rf_asInteger(handle);
    // -1 and NA are both negative, so neither reaches flock.
    if (fd >= 0) {
        flock(fd, LOCK_UN);
        close(fd);
    }
#endif
    return R_NilValue;
}
