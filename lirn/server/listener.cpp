// listen(), listen_picoev_with_config() and stop(): bind the application to
// its event loops, hand the calling thread (and as many more as asked for)
// over to them, and drain them when it is time to stop.

#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "lirn/app.h"
#include "lirn/http1/connection_factory.h"
#include "lirn/io/console.h"
#include "lirn/io/event_loop.h"
#include "lirn/server/intake.h"
#include "lirn/server/listen_address.h"
#include "lirn/server/request_storage.h"
#include "lirn/server/server_config.h"
#include "lirn/server/server_settings.h"

namespace lirn {
namespace {

// One event loop's share of serving: the loop, its own request storage and
// user data, the factory of its HTTP/1 connections, and (for every loop but
// the first) its own routers. The loop goes first: its connections come
// from the factory.
struct Worker {
  std::unique_ptr<RequestStorage> storage;
  std::unique_ptr<PicoevUserData> user_data;
  std::unique_ptr<FastRouter> fast_router;
  std::unique_ptr<ContextHybridRouter> hybrid_router;
  std::unique_ptr<http1::ConnectionFactory> sessions;
  std::unique_ptr<io::EventLoop> loop;
};

// The application a signal asks to stop; only while it serves.
std::atomic<Lirn*> g_signalled_app{nullptr};

void stop_on_signal(int) {
  if (Lirn* app = g_signalled_app.load(std::memory_order_acquire)) app->stop();
}

// Descriptors the process holds besides its connections: the standard
// three, and per loop its poller, wake-up, listening and spare descriptors.
int own_descriptors(int threads) { return 16 + 4 * threads; }

// Raises the soft descriptor limit to fit `wanted` descriptors as far as
// the hard limit allows; returns the limit in force afterwards.
int raise_descriptor_limit(int wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return wanted;
  const auto want = static_cast<rlim_t>(wanted);
  if (limit.rlim_cur < want) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max == RLIM_INFINITY ? want : std::min(want, limit.rlim_max);
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > want) return wanted;
  return static_cast<int>(limit.rlim_cur);
}

}  // namespace

// What serve() needs, whichever listen() was called.
struct Lirn::ServePlan {
  PicoevConfig config;
  int threads = 1;
  int table_size = io::EventLoop::kMaxDescriptors;  // descriptor numbers each loop serves
  int backlog = 128;
  bool reuse_port = false;
  int drain_timeout_secs = 10;
  bool stop_on_signals = false;
};

// The loops being served, for stop(); fixed while serving.
struct Lirn::Serving {
  std::vector<io::EventLoop*> loops;
};

void Lirn::listen(std::string_view port_text) {
  const std::optional<ListenAddress> address = parse_listen_address(port_text);
  if (!address) {
    io::console_linef(io::ConsoleStream::err, "[lirn] Invalid port: %.*s\n",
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
  ServePlan plan;
  plan.config = config;
  serve(plan);
}

void Lirn::listen(const ServerSettings& settings) {
  const std::string problem = invalid_server_setting(settings);
  if (!problem.empty()) {
    io::console_linef(io::ConsoleStream::err, "[lirn] Invalid setting %s; nothing is served\n",
                      problem.c_str());
    return;
  }
  ServePlan plan;
  if (!settings.host.empty()) {
    const bool ipv6 = settings.host.find(':') != std::string::npos;
    const std::optional<ListenAddress> address =
        parse_listen_address((ipv6 ? "[" + settings.host + "]" : settings.host) + ":1");
    plan.config.host = address->host;
    plan.config.family = address->family;
  }
  plan.config.port = settings.port;
  plan.config.timeout_secs = settings.idle_timeout_secs;
  plan.config.request_timeout_secs = settings.request_timeout_secs;
  plan.config.max_body = settings.max_body;
  plan.config.max_bodies_total = settings.max_bodies_total;
  plan.threads = settings.threads;
  plan.backlog = settings.backlog;
  plan.reuse_port = settings.reuse_port || settings.threads > 1;
  plan.drain_timeout_secs = settings.drain_timeout_secs;
  plan.stop_on_signals = settings.stop_on_signals;
  const int wanted = settings.max_connections + own_descriptors(settings.threads);
  plan.table_size = raise_descriptor_limit(wanted);
  if (plan.table_size < wanted) {
    io::console_linef(io::ConsoleStream::err,
                      "[lirn] max_connections %d is more than the descriptor limit allows (%d "
                      "descriptors); serving about %d\n",
                      settings.max_connections, plan.table_size,
                      plan.table_size - own_descriptors(settings.threads));
  }
  serve(plan);
}

// stop() and serve() each store one flag and then read the other's
// (stop_requested_ against serving_ at the start, stoppers_ against serving_
// at the end): only sequentially consistent order guarantees that at least
// one of the two sees the other's store, so these use it. With
// acquire/release alone a stop() could miss the loops that serve() has just
// published, or read serving_ after serve() found no stopper and freed it.
void Lirn::stop() {
  stop_requested_.store(true);
  stoppers_.fetch_add(1);
  if (Serving* serving = serving_.load()) {
    for (io::EventLoop* loop : serving->loops) loop->drain();
  }
  stoppers_.fetch_sub(1);
}

void Lirn::serve(const ServePlan& plan) {
  io::keep_standard_descriptors_open();
  // Every way of serving runs the same middleware; preparing twice changes nothing.
  precompute_middleware_prefixes();
  const PicoevConfig& config = plan.config;

  io::EventLoopSettings settings;
  settings.host = config.host;
  settings.family =
      config.family == AddressFamily::ipv4 ? io::AddressFamily::ipv4 : io::AddressFamily::ipv6;
  settings.port = config.port;
  settings.timeout_secs = config.timeout_secs;
  settings.request_timeout_secs = config.request_timeout_secs;
  settings.max_connections = plan.table_size;
  settings.backlog = plan.backlog;
  settings.reuse_port = plan.reuse_port;
  settings.drain_timeout_secs = plan.drain_timeout_secs;
  // What every loop's HTTP/1 connections share but their user data and record.
  http1::ConnectionSettings connections;
  connections.on_request = dispatch_request;
  connections.on_refusal = dispatch_refusal;
  connections.max_body = static_cast<std::size_t>(config.max_body > 0 ? config.max_body : 0);
  connections.max_bodies_total =
      static_cast<std::size_t>(config.max_bodies_total > 0 ? config.max_bodies_total : 0);
  connections.max_headers = config.max_headers;
  connections.max_read = static_cast<std::size_t>(config.max_read > 0 ? config.max_read : 0);
  connections.max_write = static_cast<std::size_t>(config.max_write > 0 ? config.max_write : 0);
  settings.discard_read = std::max<std::size_t>(connections.max_read, 1);

  std::vector<Worker> workers(static_cast<std::size_t>(plan.threads));
  for (std::size_t i = 0; i < workers.size(); ++i) {
    Worker& w = workers[i];
    w.storage = std::make_unique<RequestStorage>(config);
    if (i > 0) {
      // Route caches and match state change with every lookup: each further
      // loop looks up in routers of its own, built from the same routes.
      w.fast_router = std::make_unique<FastRouter>();
      w.fast_router->cache_enabled = fast_router.cache_enabled;
      w.hybrid_router = std::make_unique<ContextHybridRouter>();
      for (const Registration& r : registrations_) {
        if (!use_fast_router || w.fast_router->add_route(r.method, r.handler)) {
          w.hybrid_router->add_route(r.method, r.handler);
        }
      }
      w.storage->fast_router = w.fast_router.get();
      w.storage->hybrid_router = w.hybrid_router.get();
    }
    w.user_data = std::make_unique<PicoevUserData>(PicoevUserData{this, config, w.storage.get()});
    connections.user_data = w.user_data.get();
    connections.parse_record = &w.storage->parse;
    w.sessions = std::make_unique<http1::ConnectionFactory>(connections);
    settings.sessions = w.sessions.get();
    // Every loop binds the port the first one got (which matters for port 0).
    if (i > 0) settings.port = workers[0].loop->port();
    io::EventLoopOrError created = io::EventLoop::create(settings);
    if (auto* error = std::get_if<std::string>(&created)) {
      io::console_linef(io::ConsoleStream::err, "[lirn] Failed to create picoev server: %s\n",
                        error->c_str());
      return;
    }
    w.loop = std::move(std::get<std::unique_ptr<io::EventLoop>>(created));
  }

  Serving serving;
  for (Worker& w : workers) serving.loops.push_back(w.loop.get());
  serving_.store(&serving);  // sequentially consistent: see stop()
  struct sigaction previous_term {};
  struct sigaction previous_int {};
  if (plan.stop_on_signals) {
    g_signalled_app.store(this, std::memory_order_release);
    struct sigaction action {};
    action.sa_handler = stop_on_signal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, &previous_term);
    ::sigaction(SIGINT, &action, &previous_int);
  }
  const int port = workers[0].loop->port();
  bound_port_.store(port, std::memory_order_release);
  // A stop() that came before the loops existed drains them now.
  if (stop_requested_.load()) {
    for (io::EventLoop* loop : serving.loops) loop->drain();
  }

  const bool bracketed = config.host.find(':') != std::string::npos;  // an IPv6 address
  const std::string threads =
      plan.threads > 1 ? ", " + std::to_string(plan.threads) + " threads" : std::string();
  io::console_linef(io::ConsoleStream::out, "[lirn] Listening on http://%s%s%s:%d/ (picoev%s)\n",
                    bracketed ? "[" : "", config.host.empty() ? "127.0.0.1" : config.host.c_str(),
                    bracketed ? "]" : "", port, threads.c_str());

  std::vector<std::thread> threads_running;
  for (std::size_t i = 1; i < workers.size(); ++i) {
    threads_running.emplace_back([loop = workers[i].loop.get()] { loop->run(); });
  }
  workers[0].loop->run();
  // One loop ending (stopped, or its poller failed) ends them all.
  for (io::EventLoop* loop : serving.loops) loop->drain();
  for (std::thread& t : threads_running) t.join();

  if (plan.stop_on_signals) {
    ::sigaction(SIGTERM, &previous_term, nullptr);
    ::sigaction(SIGINT, &previous_int, nullptr);
    g_signalled_app.store(nullptr, std::memory_order_release);
  }
  serving_.store(nullptr);
  // A stop() still looking at the loops finishes before they go.
  while (stoppers_.load() != 0) std::this_thread::yield();
  bound_port_.store(0, std::memory_order_release);
  stop_requested_.store(false, std::memory_order_release);
}

}  // namespace lirn
