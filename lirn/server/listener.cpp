// listen() and listen_picoev_with_config(): bind the application to the
// event loop and hand the thread over to it.

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "lirn/app.h"
#include "lirn/server/intake.h"
#include "lirn/server/listen_address.h"
#include "lirn/platform/console.h"
#include "lirn/platform/event_loop.h"
#include "lirn/server/request_storage.h"
#include "lirn/server/server_config.h"

namespace lirn {
namespace {

int dispatch(void* user_data, const platform::ParsedRequest& request,
             platform::ResponseBuffer& response) {
  return picoev_callback(static_cast<PicoevUserData*>(user_data), request, response);
}

}  // namespace

void Lirn::listen(std::string_view port_text) {
  const std::optional<ListenAddress> address = parse_listen_address(port_text);
  if (!address) {
    platform::console_linef(platform::ConsoleStream::err, "[lirn] Invalid port: %.*s\n",
                            static_cast<int>(port_text.size()), port_text.data());
    return;
  }
  PicoevConfig config;
  config.port = address->port;
  config.host = address->host;
  config.family = address->family;
  listen_picoev_with_config(config);
}

void Lirn::listen_picoev_with_config(const PicoevConfig& config) {
  platform::keep_standard_descriptors_open();
  // Every way of serving runs the same middleware; preparing twice changes nothing.
  precompute_middleware_prefixes();
  // Both live as long as the process: the loop hands them to every callback.
  auto* storage = new RequestStorage(config);
  auto* user_data = new PicoevUserData{this, config, storage};

  platform::EventLoopSettings settings;
  settings.port = config.port;
  settings.host = config.host;
  settings.family = config.family == AddressFamily::ipv4 ? platform::AddressFamily::ipv4
                                                         : platform::AddressFamily::ipv6;
  settings.on_request = dispatch;
  settings.user_data = user_data;
  settings.parse_record = &storage->parse;
  settings.timeout_secs = config.timeout_secs;
  settings.request_timeout_secs = config.request_timeout_secs;
  settings.max_body = static_cast<std::size_t>(config.max_body > 0 ? config.max_body : 0);
  settings.max_bodies_total =
      static_cast<std::size_t>(config.max_bodies_total > 0 ? config.max_bodies_total : 0);
  settings.max_headers = config.max_headers;
  settings.max_read = static_cast<std::size_t>(config.max_read > 0 ? config.max_read : 0);
  settings.max_write = static_cast<std::size_t>(config.max_write > 0 ? config.max_write : 0);

  platform::EventLoopOrError created = platform::EventLoop::create(settings);
  if (auto* error = std::get_if<std::string>(&created)) {
    platform::console_linef(platform::ConsoleStream::err,
                            "[lirn] Failed to create picoev server: %s\n", error->c_str());
    delete user_data;
    delete storage;
    return;
  }
  auto& loop = std::get<std::unique_ptr<platform::EventLoop>>(created);
  const bool bracketed = config.host.find(':') != std::string::npos;  // an IPv6 address
  platform::console_linef(platform::ConsoleStream::out,
                          "[lirn] Listening on http://%s%s%s:%d/ (picoev)\n", bracketed ? "[" : "",
                          config.host.empty() ? "127.0.0.1" : config.host.c_str(),
                          bracketed ? "]" : "", config.port);
  loop->run();
}

}  // namespace lirn
