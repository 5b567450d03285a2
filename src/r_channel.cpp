/*
 * Passes whole raw vectors between two processes over a connected pair of stream sockets. A stream
 * keeps no message boundaries, so the sender puts an 8-byte length before the bytes and the
 * receiver reads that length first, then exactly that many. One process should therefore read a
 * given end at a time, and wait only reports readiness without consuming anything. Where sockets
 * are not available, open returns NULL and the other routines do nothing or report failure.
 */
#include "r_channel.h"

#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__unix__) || defined(__APPLE__)
#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>
#define QUORVEL_HAVE_CHANNEL 1
#ifndef MSG_NOSIGNAL
// macOS: SO_NOSIGPIPE is set on the socket instead.
#define MSG_NOSIGNAL 0
#endif
#endif

namespace {

#ifdef QUORVEL_HAVE_CHANNEL
// Every byte of buf, or false once the other end is gone; a write to a
// closed socket must not raise SIGPIPE, which R turns into an error.
bool send_all(int fd, const unsigned char* buf, std::size_t n) {
    while (n > 0) {
        const ssize_t k = send(fd, buf, n, MSG_NOSIGNAL);
        if (k < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // A stream socket may accept only part of the buffer: if 3 of 10 bytes go out, the next
        // turn sends the remaining 7.
        buf += k;
        n -= static_cast<std::size_t>(k);
    }
    return true;
}

// Exactly n bytes, or false at the end of the stream or on an error.
bool receive_all(int fd, unsigned char* buf, std::size_t n) {
    while (n > 0) {
        const ssize_t k = recv(fd, buf, n, 0);
        if (k < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // Since n is above 0 here, a count of 0 can only mean end of stream, even with part of the
        // bytes already read.
        if (k == 0) return false;
        buf += k;
        n -= static_cast<std::size_t>(k);
    }
    return true;
}

int fd_of(SEXP fd) {
    const int d = Rf_asInteger(fd);
    if (d == NA_INTEGER || d < 0) Rf_error("internal: not a channel descriptor");
    return d;
}
#endif

}  // namespace

SEXP _Quorvel_channel_open() {
#ifdef QUORVEL_HAVE_CHANNEL
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return R_NilValue;
#ifdef SO_NOSIGPIPE
    const int on = 1;
    setsockopt(sv[0], SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
    setsockopt(sv[1], SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
    SEXP out = PROTECT(Rf_allocVector(INTSXP, 2));
    INTEGER(out)[0] = sv[0];
    INTEGER(out)[1] = sv[1];
    UNPROTECT(1);
    return out;
#else
    return R_NilValue;
#endif
}

// After a fork both processes hold both ends, and a reader sees end of stream only when every copy
// of the opposite end is closed, so each side has to close the end it does not use.
SEXP _Quorvel_channel_close(SEXP fds) {
#ifdef QUORVEL_HAVE_CHANNEL
    const R_xlen_t n = Rf_xlength(fds);
    for (R_xlen_t j = 0; j < n; ++j) {
        const int d = INTEGER(fds)[j];
        if (d != NA_INTEGER && d >= 0) close(d);
    }
#else
    (void)fds;
#endif
    return R_NilValue;
}

SEXP _Quorvel_channel_send(SEXP fd, SEXP message) {
    if (TYPEOF(message) != RAWSXP) Rf_error("internal: a channel message must be raw");
#ifdef QUORVEL_HAVE_CHANNEL
    const int d = fd_of(fd);
    const std::uint64_t n = static_cast<std::uint64_t>(Rf_xlength(message));
    unsigned char head[8];
    // Host byte order suffices, as both ends of the pair are on one machine. A 5-byte message
    // travels as 13 bytes, an empty one as the 8-byte header alone.
    std::memcpy(head, &n, sizeof head);
    const bool ok = send_all(d, head, sizeof head) &&
                    send_all(d, RAW(message), static_cast<std::size_t>(n));
    return Rf_ScalarLogical(ok ? TRUE : FALSE);
#else
    (void)fd;
    return Rf_ScalarLogical(FALSE);
#endif
}

SEXP _Quorvel_channel_receive(SEXP fd) {
#ifdef QUORVEL_HAVE_CHANNEL
    const int d = fd_of(fd);
    unsigned char head[8];
    if (!receive_all(d, head, sizeof head)) return R_NilValue;
    std::uint64_t n;
    std::memcpy(&n, head, sizeof n);
    SEXP out = PROTECT(Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(n)));
    const bool ok = receive_all(d, RAW(out), static_cast<std::size_t>(n));
    UNPROTECT(1);
    // No R allocation follows the UNPROTECT, so out cannot be collected before it is returned. An
    // empty message gives a zero-length raw vector, distinct from NULL.
    return ok ? out : R_NilValue;
#else
    (void)fd;
    return R_NilValue;
#endif
}

SEXP _Quorvel_channel_wait(SEXP fds, SEXP timeout) {
    const R_xlen_t n = Rf_xlength(fds);
    SEXP out = PROTECT(Rf_allocVector(LGLSXP, n));
    // R leaves new logical vectors uninitialised, and these values are the answer after a timeout.
    for (R_xlen_t j = 0; j < n; ++j) LOGICAL(out)[j] = FALSE;
#ifdef QUORVEL_HAVE_CHANNEL
    std::vector<pollfd> p(static_cast<std::size_t>(n));
    for (R_xlen_t j = 0; j < n; ++j) {
        // poll skips negative descriptors, NA included, so their entries stay FALSE.
        p[j].fd = INTEGER(fds)[j];
        p[j].events = POLLIN;
        p[j].revents = 0;
    }
    const double t = Rf_asReal(timeout);
    // 0.25 s becomes 250 ms, and anything under 1 ms becomes 0, which returns at once. A negative,
    // NA or very large timeout waits without limit; the 1e6 cap keeps the product within int.
    const int ms = (t >= 0.0 && t < 1e6) ? static_cast<int>(t * 1000.0) : -1;
    // An interrupted wait returns with nothing ready; the caller waits again
    // once R has handled the signal.
    if (poll(p.data(), static_cast<nfds_t>(n), ms) > 0) {
        for (R_xlen_t j = 0; j < n; ++j)
            LOGICAL(out)[j] = (p[j].revents & (POLLIN | POLLHUP | POLLERR)) ? TRUE : FALSE;
    }
#else
    (void)timeout;
#endif
    UNPROTECT(1);
    return out;
}
