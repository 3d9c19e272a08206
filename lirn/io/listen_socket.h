#pragma once
// The event loop's listening socket: the host text turned into an address
// of the chosen family, address reuse on, IPv6 also serving IPv4, bound,
// listening and non-blocking.

#include <string>

#include "lirn/io/event_loop.h"

namespace lirn::io {

// Opens the listening socket on `host` (empty: the wildcard address of
// `family`) and `port` (0: one the system chooses). Returns the descriptor
// and sets `bound_port` to the port it is bound to, or returns -1 with
// `error` saying what failed, e.g. "bind failed: Address already in use" or
// "invalid host address: <host>"; nothing is left open then.
// `backlog` is the queue of connections not yet accepted; with `reuse_port`
// several sockets (of this process or others) may listen on the port, and
// the system spreads new connections over them.
int open_listen_socket(const std::string& host, int port, AddressFamily family, int backlog,
                       bool reuse_port, int& bound_port, std::string& error);

}  // namespace lirn::io
