// A channel between the manager and one forked worker that stays for many
// chunks: a pair of connected sockets, made before the fork, each side
// keeping one end. Forking a child per chunk costs the manager 3-7 ms (a
// copy of a 250 MB session's page tables, while 15 busy workers compete
// for its core); a kept worker is handed its next chunk in a message.
#ifndef QUORVEL_R_CHANNEL_H
#define QUORVEL_R_CHANNEL_H

#include <Rinternals.h>

extern "C" {
// The two ends of a new channel, as c(manager, worker) descriptors; NULL
// where the platform has none.
SEXP _Quorvel_channel_open();
// Closes a descriptor; negative or NA ones are skipped.
SEXP _Quorvel_channel_close(SEXP fds);
// Sends the raw vector `message` whole; FALSE if the other end is gone.
SEXP _Quorvel_channel_send(SEXP fd, SEXP message);
// The next whole message, as a raw vector, or NULL once the other end is
// gone (or the message arrived cut short).
SEXP _Quorvel_channel_receive(SEXP fd);
// Which of the descriptors `fds` have a message or their other end gone,
// waiting at most `timeout` seconds for one.
SEXP _Quorvel_channel_wait(SEXP fds, SEXP timeout);
}

#endif
