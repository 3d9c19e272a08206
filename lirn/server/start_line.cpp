#include "lirn/server/start_line.h"

namespace lirn {

std::string start_line(std::string_view host, int port, int threads, bool service,
                       std::string_view scheme) {
  const std::string url = std::string(scheme) + "://";
  const std::string port_text = std::to_string(port);
  const std::string engine =
      " (picoev" + (threads > 1 ? ", " + std::to_string(threads) + " threads" : std::string()) +
      ")";
  const std::string local = url + "127.0.0.1:" + port_text + "/";
  if (host.empty() && !service) return "[lirn] Listening on " + local + engine + "\n";
  // The wildcard IPv6 socket also takes IPv4 (IPV6_V6ONLY is off): both
  // reach it, and 127.0.0.1 is the address a browser on this machine opens.
  if (host.empty() || host == "::") {
    return "[lirn] Listening on " + url + "[::]:" + port_text + "/" + engine +
           ": every interface, IPv4 and IPv6; on this machine " + local + "\n";
  }
  if (host == "0.0.0.0") {
    return "[lirn] Listening on " + url + "0.0.0.0:" + port_text + "/" + engine +
           ": every IPv4 interface; on this machine " + local + "\n";
  }
  const bool ipv6 =
      host.find(':') != std::string_view::npos;  // bracketed in a URL (RFC 3986, 3.2.2)
  return "[lirn] Listening on " + url + std::string(ipv6 ? "[" : "") + std::string(host) +
         (ipv6 ? "]" : "") + ":" + port_text + "/" + engine + "\n";
}

}  // namespace lirn
