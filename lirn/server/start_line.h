#pragma once
// The line listen() prints on standard output once its socket is bound:
// where the server can be reached.

#include <string>
#include <string_view>

namespace lirn {

// The start line, "\n" included. `host` is the address bound ("" for every
// interface), `threads` the event loops. listen(":port") and
// listen_picoev_with_config() (`service` false) keep the line they always
// printed, 127.0.0.1 standing for every interface. listen(settings)
// (`service` true) names what is served: a wildcard address ("" and "::"
// take IPv4 and IPv6, "0.0.0.0" IPv4) is printed as such, followed by the
// loopback address to open on this machine.
// `scheme` is "https" for the TLS listener.
std::string start_line(std::string_view host, int port, int threads, bool service,
                       std::string_view scheme = "http");

}  // namespace lirn
