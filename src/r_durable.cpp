// Files that survive a crash or a power cut, and the lock that gives one run
// an output. R can rename but not fsync, and its connections report a full
// disk as "error writing to connection", naming neither file nor cause, so
// the few steps that must be durable are done here in plain POSIX calls, and
// failures come back as the system's own words for R to phrase.
//
// One routine, the operation chosen by name:
//   "write"   raw vector `data` into `path` (created or truncated), fsynced
//   "sync"    fsync the file `path` (one written by another library)
//   "syncdir" fsync the directory `path`, so a rename in it is durable
//   "lock"    claim `path` with a POSIX record lock, which ends with the
//             process however it ends; the file holds the owner's pid
//   "holder"  pid of the process holding `path`'s lock, 0 if none
//   "unlock"  remove `path` and release the lock whose descriptor is `data`
//   "free"    bytes available to this user on the file system of `path`
//   "orphan"  in a forked worker: be killed when the parent, whose pid is
//             `data`, ends (Linux; elsewhere nothing)
//   "h5cells", "h5check", "h5virtual", "h5sources", "nofile": the HDF5
//             files of per-cell results (r_hdf5.cpp)
// "write", "sync" and "syncdir" return NULL or the reason they failed;
// "lock" returns the descriptor (>= 0), or minus the holder's pid.

#include "r_durable.h"
#include "r_hdf5.h"

#include <R_ext/Memory.h>
#include <R_ext/Utils.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#ifdef __linux__
#include <csignal>
#include <sys/prctl.h>
#endif
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#endif

namespace {

#ifndef _WIN32
std::string reason(const char* step, int err) {
    return std::string(step) + ": " + std::strerror(err);
}

// Every byte written, fsynced and closed; "" on success. Plain POSIX: no R
// call between open and close, so nothing can jump out and leak the file.
std::string write_file(const char* name, const unsigned char* bytes, size_t n) {
    const int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return reason("open", errno);
    size_t done = 0;
    while (done < n) {
        const ssize_t k = write(fd, bytes + done, n - done);
        if (k < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            close(fd);
            return reason("write", err);
        }
        done += static_cast<size_t>(k);
    }
    if (fsync(fd) != 0) {
        const int err = errno;
        close(fd);
        return reason("fsync", err);
    }
    if (close(fd) != 0) return reason("close", errno);
    return "";
}

std::string sync_path(const char* name, bool directory) {
    const int fd = open(name, O_RDONLY | O_CLOEXEC | (directory ? O_DIRECTORY : 0));
    if (fd < 0) return reason("open", errno);
    // Some file systems cannot sync a directory; they keep renames anyway.
    const int rc = fsync(fd);
    const int err = errno;
    close(fd);
    if (rc != 0 && !(directory && (err == EINVAL || err == ENOTSUP))) return reason("fsync", err);
    return "";
}

struct flock whole_file(short type) {
    struct flock fl;
    std::memset(&fl, 0, sizeof fl);
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    return fl;
}

// The lock file may be removed by its owner as it releases it; a lock taken
// on a file that no longer has the name is worth nothing, so the name is
// checked after locking and the claim made again.
int lock_file(const char* name, std::string& why) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const int fd = open(name, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) {
            why = reason("open", errno);
            return -1;
        }
        struct flock fl = whole_file(F_WRLCK);
        if (fcntl(fd, F_SETLK, &fl) != 0) {
            const int err = errno;
            if (err != EACCES && err != EAGAIN) {
                close(fd);
                why = reason("lock", err);
                return -1;
            }
            struct flock probe = whole_file(F_WRLCK);
            int pid = 0;
            if (fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK) pid = probe.l_pid;
            close(fd);
            if (pid > 0) return -pid;
            continue;  // released in between: try again
        }
        struct stat held, named;
        if (fstat(fd, &held) == 0 && stat(name, &named) == 0 && held.st_dev == named.st_dev &&
            held.st_ino == named.st_ino) {
            char text[32];
            const int len = std::snprintf(text, sizeof text, "%ld\n", static_cast<long>(getpid()));
            if (ftruncate(fd, 0) == 0 && pwrite(fd, text, len, 0) == len) {
                // Informative only: the lock itself is what counts.
            }
            return fd;
        }
        close(fd);
    }
    why = "lock: the lock file keeps being replaced";
    return -1;
}

int lock_holder(const char* name) {
    const int fd = open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    struct flock probe = whole_file(F_WRLCK);
    int pid = 0;
    if (fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK) pid = probe.l_pid;
    close(fd);
    return pid;
}
#endif

SEXP text_or_null(const std::string& why) {
    return why.empty() ? R_NilValue : Rf_mkString(why.c_str());
}

}  // namespace

extern "C" SEXP _Quorvel_durable(SEXP op, SEXP path, SEXP data) {
    if (!Rf_isString(op) || Rf_length(op) != 1 || !Rf_isString(path) || Rf_length(path) != 1 ||
        STRING_ELT(path, 0) == NA_STRING) {
        Rf_error("internal: the durable-file routine needs an operation and one file name");
    }
    const std::string what = CHAR(STRING_ELT(op, 0));
    const char* name = R_ExpandFileName(Rf_translateChar(STRING_ELT(path, 0)));
    if (SEXP done = quorvel_hdf5_op(what, name, data)) return done;
#ifdef _WIN32
    if (what == "lock") return Rf_ScalarInteger(0);
    if (what == "holder") return Rf_ScalarInteger(0);
    if (what == "free") return Rf_ScalarReal(NA_REAL);
    if (what == "write") {
        FILE* f = std::fopen(name, "wb");
        if (!f) return Rf_mkString(std::strerror(errno));
        const size_t n = static_cast<size_t>(XLENGTH(data));
        const bool ok = std::fwrite(RAW(data), 1, n, f) == n;
        const bool closed = std::fclose(f) == 0;
        return ok && closed ? R_NilValue : Rf_mkString(std::strerror(errno));
    }
    if (what == "unlock") {
        std::remove(name);
        return R_NilValue;
    }
    return R_NilValue;
#else
    if (what == "write") {
        if (TYPEOF(data) != RAWSXP) Rf_error("internal: 'write' needs a raw vector");
        return text_or_null(write_file(name, RAW(data), static_cast<size_t>(XLENGTH(data))));
    }
    if (what == "sync") return text_or_null(sync_path(name, false));
    if (what == "syncdir") return text_or_null(sync_path(name, true));
    if (what == "lock") {
        std::string why;
        const int fd = lock_file(name, why);
        if (fd == -1 && !why.empty()) return Rf_mkString(why.c_str());
        return Rf_ScalarInteger(fd);
    }
    if (what == "holder") return Rf_ScalarInteger(lock_holder(name));
    if (what == "unlock") {
        const int fd = Rf_asInteger(data);
        if (fd >= 0) {
            unlink(name);
            close(fd);
        }
        return R_NilValue;
    }
    if (what == "free") {
        struct statvfs fs;
        if (statvfs(name, &fs) != 0) return Rf_ScalarReal(NA_REAL);
        return Rf_ScalarReal(static_cast<double>(fs.f_bavail) * static_cast<double>(fs.f_frsize));
    }
    if (what == "orphan") {
#ifdef __linux__
        const int parent = Rf_asInteger(data);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The parent may have ended before the request: no signal will come.
        if (parent != NA_INTEGER && getppid() != parent) kill(getpid(), SIGKILL);
        return Rf_ScalarLogical(TRUE);
#else
        return Rf_ScalarLogical(FALSE);
#endif
    }
    Rf_error("internal: unknown durable-file operation '%s'", what.c_str());
#endif
}
