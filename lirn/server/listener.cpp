// listen(), listen_picoev_with_config() and stop(): bind the application to
// its event loops, hand the calling thread (and as many more as asked for)
// over to them, and drain them when it is time to stop.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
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
#include "lirn/io/loop_inbox.h"
#include "lirn/io/socket_ops.h"
#include "lirn/server/intake.h"
#include "lirn/server/listen_address.h"
#include "lirn/server/request_storage.h"
#include "lirn/server/route_body_limit.h"
#include "lirn/server/server_config.h"
#include "lirn/server/server_settings.h"
#include "lirn/server/start_line.h"
#include "lirn/server/worker_pool.h"
#include "lirn/tls/tls_context.h"
#include "lirn/tls/tls_session.h"

namespace lirn {
namespace {

// listen(ServerSettings): a request waiting for the answers' total is
// answered at once by closing the readers that have taken no byte of
// their answers for this long (EventLoopSettings::close_stalled_after_ms).
// A second without progress is far beyond what a reader that keeps up
// shows (a loaded mobile link takes bytes every round trip); slowhttptest's
// slow read takes 32 bytes every 5 s.
constexpr int kStalledReaderMs = 1000;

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
  // The loops of the TLS listener wrap their connections in TLS.
  std::unique_ptr<tls::TlsSessionFactory> tls_sessions;
  std::unique_ptr<io::EventLoop> loop;
};

// The application a signal asks to stop; only while it serves.
std::atomic<Lirn*> g_signalled_app{nullptr};

void stop_on_signal(int) {
  if (Lirn* app = g_signalled_app.load(std::memory_order_acquire)) app->stop();
}

// SIGHUP asks for the certificates to be read again. Reading files and
// taking locks is no work for a signal handler: it sets this, and a timer
// on a TLS loop does the reading.
std::atomic<bool> g_reload_requested{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void reload_on_signal(int) { g_reload_requested.store(true, std::memory_order_relaxed); }

// How often a TLS loop looks whether SIGHUP came.
constexpr std::chrono::milliseconds kReloadLookMs{1000};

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

// Descriptors open now with a number below `limit`.
int open_descriptors_below(int limit) {
  int open = 0;
  for (int fd = 0; fd < limit; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) ++open;
  }
  return open;
}

// A byte count of the settings, none when it is not positive.
std::size_t bytes(std::int64_t n) { return static_cast<std::size_t>(n > 0 ? n : 0); }

}  // namespace

// What serving needs, whichever listen() was called: the settings of
// listen(ServerSettings), and beside them what only a PicoevConfig carries.
// A PicoevConfig becomes one in from_config(); the loops' settings and the
// connections' settings and the writer's config are made from one in
// loop_settings(), connection_settings() and writer_config().
struct Lirn::ServePlan {
  ServerSettings settings;  // its host resolved to an address ("localhost": 127.0.0.1)
  // The family of settings.host; with the wildcard address, IPv6 also accepts IPv4.
  AddressFamily family = AddressFamily::ipv6;
  // Connections the process holds, its loops together: max_connections
  // fitted to the descriptor limit for ServerSettings.
  int max_connections = io::EventLoop::kMaxDescriptors;
  // A PicoevConfig's process holds at most 1,024 descriptors: its
  // connections are what the descriptors open when it starts to serve, and
  // the loop's own, leave of them.
  bool fixed_descriptors = false;
  // Per connection; listen(ServerSettings) serves PicoevConfig's defaults.
  std::int32_t max_headers = PicoevConfig{}.max_headers;
  std::int32_t max_read = PicoevConfig{}.max_read;
  std::int32_t max_write = PicoevConfig{}.max_write;
  std::int32_t keepalive_timeout = PicoevConfig{}.keepalive_timeout;
  std::int32_t keepalive_max = PicoevConfig{}.keepalive_max;

  // listen(":9999") and listen_picoev_with_config(): one thread, a backlog
  // of 128, the fixed table and no signals, whatever ServerSettings' defaults.
  static ServePlan from_config(const PicoevConfig& config);
  // What the loops need, and what every loop's HTTP/1 connections share
  // but their user data and parse record.
  io::EventLoopSettings loop_settings() const;
  http1::ConnectionSettings connection_settings() const;
  // The config the writer reads its Keep-Alive line from; for a plan made
  // from a PicoevConfig, that config itself.
  PicoevConfig writer_config() const;
  // The HTTP every loop's answers follow.
  HttpRules http_rules() const;
};

Lirn::ServePlan Lirn::ServePlan::from_config(const PicoevConfig& config) {
  ServePlan plan;
  plan.settings.host = config.host;
  plan.family = config.family;
  plan.settings.port = config.port;
  plan.settings.threads = 1;
  plan.settings.backlog = 128;
  plan.settings.idle_timeout_secs = config.timeout_secs;
  plan.settings.request_timeout_secs = config.request_timeout_secs;
  plan.settings.max_body = config.max_body;
  plan.settings.max_bodies_total = config.max_bodies_total;
  plan.settings.reuse_port = false;
  plan.settings.stop_on_signals = false;
  // stop() closes idle connections and the listening socket at once.
  plan.settings.drain_grace_ms = 0;
  plan.fixed_descriptors = true;
  plan.max_headers = config.max_headers;
  plan.max_read = config.max_read;
  plan.max_write = config.max_write;
  plan.keepalive_timeout = config.keepalive_timeout;
  plan.keepalive_max = config.keepalive_max;
  return plan;
}

io::EventLoopSettings Lirn::ServePlan::loop_settings() const {
  io::EventLoopSettings loop;
  loop.host = settings.host;
  loop.family = family == AddressFamily::ipv4 ? io::AddressFamily::ipv4 : io::AddressFamily::ipv6;
  loop.port = settings.port;
  loop.timeout_secs = settings.idle_timeout_secs;
  loop.request_timeout_secs = settings.request_timeout_secs;
  loop.send_timeout_secs = settings.send_timeout_secs;
  // listen(":port") keeps requests waiting for the answers' memory as it always did.
  loop.close_stalled_after_ms = fixed_descriptors ? 0 : kStalledReaderMs;
  loop.max_connections = max_connections;
  loop.backlog = settings.backlog;
  loop.reuse_port = settings.reuse_port || settings.threads > 1;
  loop.drain_timeout_secs = settings.drain_timeout_secs;
  // listen(":port") serves on the build's own backend; listen(settings) on
  // the one its settings name.
  if (!fixed_descriptors) {
    loop.poller = settings.poller == "uring"  ? io::Mechanism::completion
                  : settings.poller == "auto" ? io::Mechanism::automatic
                                              : io::Mechanism::readiness;
  }
  // The grace is part of the drain: a drain time shorter than the grace
  // (a short drain_timeout_secs beside the default grace) ends it early.
  loop.drain_grace_ms = static_cast<int>(std::min<std::int64_t>(
      settings.drain_grace_ms, static_cast<std::int64_t>(settings.drain_timeout_secs) * 1000));
  // A lingering connection's bytes are read and dropped a request block at a time.
  loop.discard_read = std::max<std::size_t>(bytes(max_read), 1);
  return loop;
}

http1::ConnectionSettings Lirn::ServePlan::connection_settings() const {
  http1::ConnectionSettings connections;
  connections.on_request = dispatch_request;
  connections.on_refusal = dispatch_refusal;
  connections.max_headers = max_headers;
  connections.max_read = bytes(max_read);
  connections.max_write = bytes(max_write);
  connections.max_body = bytes(settings.max_body);
  connections.max_bodies_total = bytes(settings.max_bodies_total);
  connections.max_answers_total = bytes(settings.max_answers_total);
  return connections;
}

PicoevConfig Lirn::ServePlan::writer_config() const {
  PicoevConfig config;
  config.port = settings.port;
  config.host = settings.host;
  config.family = family;
  config.timeout_secs = settings.idle_timeout_secs;
  config.max_headers = max_headers;
  config.max_read = max_read;
  config.max_write = max_write;
  config.keepalive_timeout = keepalive_timeout;
  config.keepalive_max = keepalive_max;
  config.request_timeout_secs = settings.request_timeout_secs;
  config.max_body = settings.max_body;
  config.max_bodies_total = settings.max_bodies_total;
  return config;
}

HttpRules Lirn::ServePlan::http_rules() const {
  HttpRules rules;
  rules.service = !fixed_descriptors && !settings.fixed_answers;
  rules.method_answers = rules.service && settings.method_answers;
  rules.idle_timeout_secs = settings.idle_timeout_secs;
  rules.date = rules.service && settings.date_header;
  rules.compression.on = rules.service && settings.compression;
  rules.compression.level = settings.compress_level;
  rules.compression.min_bytes = static_cast<std::size_t>(settings.compress_min_bytes);
  rules.compression.types = settings.compress_types;
  rules.reply_timeout_secs = settings.reply_timeout_secs;
  rules.websocket_max_message_bytes =
      static_cast<std::size_t>(settings.websocket_max_message_bytes);
  rules.websocket_max_buffered_bytes =
      static_cast<std::size_t>(settings.websocket_max_buffered_bytes);
  rules.stream_buffer_bytes = static_cast<std::size_t>(settings.stream_buffer_bytes);
  return rules;
}

// The loops being served, for stop(), and the TLS listener's
// certificates, for reload_certificates(); fixed while serving.
struct Lirn::Serving {
  std::vector<io::EventLoop*> loops;
  tls::TlsContext* tls = nullptr;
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
  // Its callers learn of a failure from standard error, as they always did.
  (void)serve(ServePlan::from_config(config));
}

bool Lirn::listen(const ServerSettings& settings) {
  const std::string problem = invalid_server_setting(settings);
  if (!problem.empty()) {
    io::console_linef(io::ConsoleStream::err, "[lirn] Invalid setting %s; nothing is served\n",
                      problem.c_str());
    return false;
  }
  ServePlan plan;
  plan.settings = settings;
  if (!settings.host.empty()) {
    const bool ipv6 = settings.host.find(':') != std::string::npos;
    const std::optional<ListenAddress> address =
        parse_listen_address((ipv6 ? "[" + settings.host + "]" : settings.host) + ":1");
    plan.settings.host = address->host;
    plan.family = address->family;
  }
  // With TLS beside plain HTTP, each listener has loops of its own.
  const bool two_listeners = !settings.tls.certificates.empty() && settings.serve_plain;
  const int own = own_descriptors(settings.threads * (two_listeners ? 2 : 1));
  const int wanted = settings.max_connections + own;
  const int limit = raise_descriptor_limit(wanted);
  plan.max_connections = settings.max_connections;
  if (limit < wanted) {
    plan.max_connections = limit - own;
    if (plan.max_connections < 1) {
      io::console_linef(io::ConsoleStream::err,
                        "[lirn] The descriptor limit (%d descriptors) leaves no room for "
                        "connections beside the server's own %d; nothing is served\n",
                        limit, own);
      return false;
    }
    io::console_linef(io::ConsoleStream::err,
                      "[lirn] max_connections %d is more than the descriptor limit allows (%d "
                      "descriptors); serving about %d\n",
                      settings.max_connections, limit, plan.max_connections);
  }
  return serve(plan);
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

bool Lirn::reload_certificates() {
  // Counted as a stopper: serve() keeps the loops and the TLS context until it returns.
  stoppers_.fetch_add(1);
  Serving* serving = serving_.load();
  tls::TlsContext* tls = serving != nullptr ? serving->tls : nullptr;
  bool reloaded = false;
  if (tls == nullptr) {
    io::console_line(io::ConsoleStream::err,
                     "[lirn] No TLS is being served, so no certificate was read again: serve "
                     "with ServerSettings::tls\n");
  } else if (const std::string why = tls->reload(); !why.empty()) {
    io::console_linef(io::ConsoleStream::err, "[lirn] %s; the certificates in use stay\n",
                      why.c_str());
  } else {
    io::console_line(io::ConsoleStream::out,
                     "[lirn] TLS certificates read again: new handshakes use them\n");
    reloaded = true;
  }
  stoppers_.fetch_sub(1);
  return reloaded;
}

bool Lirn::serve(const ServePlan& plan) {
  io::keep_standard_descriptors_open();
  // Every way of serving runs the same middleware; preparing twice changes nothing.
  precompute_middleware_prefixes();
  const ServerSettings& served = plan.settings;
  const PicoevConfig config = plan.writer_config();
  io::EventLoopSettings settings = plan.loop_settings();
  if (plan.fixed_descriptors) {
    settings.max_connections =
        std::max(1, io::EventLoop::kMaxDescriptors - io::EventLoop::kOwnDescriptors -
                        open_descriptors_below(io::EventLoop::kMaxDescriptors));
  }
  http1::ConnectionSettings connections = plan.connection_settings();
  if (has_route_body_limits()) {
    // Only then is every head with a body looked up at once for its
    // route's limit; without such routes nothing is asked.
    if (plan.http_rules().service) {
      connections.route_body_limit = lirn::route_body_limit;
      for (const RouteBodyLimit& limit : route_body_limits_) {
        if (limit.max_body <= connections.max_bodies_total) continue;
        io::console_linef(io::ConsoleStream::err,
                          "[lirn] Route %s takes bodies of up to %zu bytes, more than "
                          "max_bodies_total (%zu): larger ones get 503; raise max_bodies_total\n",
                          limit.route->path.c_str(), limit.max_body, connections.max_bodies_total);
      }
    } else {
      io::console_line(io::ConsoleStream::err,
                       "[lirn] Routes with a body limit of their own (RouteOptions::max_body) "
                       "keep the one limit of listen(\":port\"); serve with "
                       "listen(ServerSettings) for theirs\n");
    }
  }
  if (!pool_routes_.empty() && served.worker_threads == 0) {
    // Run on the loop, a pool route's blocking would hold every client of
    // it: the very thing the route asked to be spared.
    std::string routes;
    for (const std::string& route : pool_routes_) routes += (routes.empty() ? "" : ", ") + route;
    io::console_linef(io::ConsoleStream::err,
                      "[lirn] Routes on the worker pool (RouteOptions::on_worker_pool: %s) need "
                      "worker threads: serve with listen(ServerSettings) and worker_threads of 1 "
                      "or more; nothing is served\n",
                      routes.c_str());
    return false;
  }
  // One count for every loop: the process holds max_connections however
  // the system spreads newcomers over the loops' sockets.
  std::atomic<int> connection_count{0};
  settings.shared_connections = &connection_count;

  // With TLS, each listener (plain, TLS) has `threads` loops of its own;
  // the TLS loops share one context (and so its session tickets).
  const bool tls_on = !plan.fixed_descriptors && !served.tls.certificates.empty();
  std::unique_ptr<tls::TlsContext> tls_context;
  if (tls_on) {
    tls::TlsContextOrError made = tls::TlsContext::create(served.tls);
    if (auto* error = std::get_if<std::string>(&made)) {
      io::console_linef(io::ConsoleStream::err, "[lirn] %s; nothing is served\n", error->c_str());
      return false;
    }
    tls_context = std::move(std::get<std::unique_ptr<tls::TlsContext>>(made));
  }
  const bool plain_on = !tls_on || served.serve_plain;
  const std::size_t per_listener = static_cast<std::size_t>(served.threads);
  // Workers [0, per_listener) serve the first listener: the plain one when served.
  const std::size_t first_tls = tls_on ? (plain_on ? per_listener : 0) : SIZE_MAX;
  std::vector<Worker> workers(per_listener * ((plain_on ? 1 : 0) + (tls_on ? 1 : 0)));
  for (std::size_t i = 0; i < workers.size(); ++i) {
    Worker& w = workers[i];
    const bool tls_loop = i >= first_tls;
    const std::size_t listener_first = tls_loop ? first_tls : 0;
    w.storage = std::make_unique<RequestStorage>(config);
    HttpRules rules = plan.http_rules();
    rules.tls = tls_loop;
    w.storage->follow(rules);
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
    if (tls_loop) {
      w.tls_sessions = std::make_unique<tls::TlsSessionFactory>(*w.sessions, *tls_context,
                                                                served.tls.handshake_timeout_secs);
      settings.sessions = w.tls_sessions.get();
    }
    // Every loop of a listener binds the port its first one got (which
    // matters for port 0).
    settings.port = i > listener_first ? workers[listener_first].loop->port()
                    : tls_loop         ? served.tls.port
                                       : served.port;
    io::EventLoopOrError created = io::EventLoop::create(settings);
    if (auto* error = std::get_if<std::string>(&created)) {
      io::console_linef(io::ConsoleStream::err, "[lirn] Failed to create picoev server: %s\n",
                        error->c_str());
      // listen(settings) also says what to do (listen(":port") keeps its one line).
      if (plan.http_rules().service &&
          error->find(io::error_text(EADDRINUSE)) != std::string::npos) {
        io::console_linef(io::ConsoleStream::err,
                          "[lirn] Port %d%s%s is taken by another process: stop it, or serve on "
                          "another port (ServerSettings::port; 0 takes a free one)\n",
                          settings.port, served.host.empty() ? "" : " on ", served.host.c_str());
      }
      return false;
    }
    w.loop = std::move(std::get<std::unique_ptr<io::EventLoop>>(created));
    // The loop's answers read "now" from the loop's own clock.
    w.storage->date.follow(w.loop->clock_ms());
  }

  // The pool's workers run while the loops do, and through the drain:
  // answers they complete then are still written.
  if (!pool_routes_.empty()) {
    worker_pool_->start(served.worker_threads, static_cast<std::size_t>(served.worker_queue_limit),
                        &error_handler);
  }
  Serving serving;
  for (Worker& w : workers) serving.loops.push_back(w.loop.get());
  serving.tls = tls_context.get();
  serving_.store(&serving);  // sequentially consistent: see stop()
  struct sigaction previous_term {};
  struct sigaction previous_int {};
  if (served.stop_on_signals) {
    g_signalled_app.store(this, std::memory_order_release);
    struct sigaction action {};
    action.sa_handler = stop_on_signal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, &previous_term);
    ::sigaction(SIGINT, &action, &previous_int);
  }
  struct sigaction previous_hup {};
  const bool reload_on_hup = served.stop_on_signals && tls_on;
  if (reload_on_hup) {
    g_reload_requested.store(false, std::memory_order_relaxed);
    struct sigaction action {};
    action.sa_handler = reload_on_signal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGHUP, &action, &previous_hup);
    const std::shared_ptr<io::LoopInbox>& inbox = workers[first_tls].loop->inbox();
    inbox->post([this, inbox = inbox.get()] {
      inbox->every(kReloadLookMs, [this] {
        if (g_reload_requested.exchange(false, std::memory_order_relaxed)) reload_certificates();
      });
    });
  }
  const int port = workers[0].loop->port();
  const int tls_port = tls_on ? workers[first_tls].loop->port() : 0;
  bound_tls_port_.store(tls_port, std::memory_order_release);
  bound_port_.store(port, std::memory_order_release);
  // A stop() that came before the loops existed drains them now.
  if (stop_requested_.load()) {
    for (io::EventLoop* loop : serving.loops) loop->drain();
  }

  if (plain_on) {
    io::console_line(io::ConsoleStream::out,
                     start_line(served.host, port, served.threads, !plan.fixed_descriptors));
  }
  if (tls_on) {
    io::console_line(io::ConsoleStream::out,
                     start_line(served.host, tls_port, served.threads, true, "https"));
  }

  // A loop that cannot go on has closed its socket and connections already;
  // the others drain, so that no share of the port is left unserved.
  std::atomic<bool> loop_failed{false};
  const auto run_loop = [&serving, &loop_failed](std::size_t i) {
    const std::string why = serving.loops[i]->run();
    if (why.empty()) return;
    loop_failed.store(true, std::memory_order_relaxed);
    io::console_linef(io::ConsoleStream::err,
                      "[lirn] Loop %zu of %zu stopped: %s; stopping the server\n", i + 1,
                      serving.loops.size(), why.c_str());
    for (io::EventLoop* loop : serving.loops) loop->drain();
  };
  std::vector<std::thread> threads_running;
  for (std::size_t i = 1; i < workers.size(); ++i) threads_running.emplace_back(run_loop, i);
  run_loop(0);
  // One loop ending (stopped, or unable to go on) ends them all.
  for (io::EventLoop* loop : serving.loops) loop->drain();
  for (std::thread& t : threads_running) t.join();
  // Jobs not begun have no client left; those running are waited for.
  if (worker_pool_ != nullptr) worker_pool_->stop();

  if (served.stop_on_signals) {
    ::sigaction(SIGTERM, &previous_term, nullptr);
    ::sigaction(SIGINT, &previous_int, nullptr);
    g_signalled_app.store(nullptr, std::memory_order_release);
  }
  if (reload_on_hup) ::sigaction(SIGHUP, &previous_hup, nullptr);
  serving_.store(nullptr);
  // A stop() still looking at the loops finishes before they go.
  while (stoppers_.load() != 0) std::this_thread::yield();
  bound_port_.store(0, std::memory_order_release);
  bound_tls_port_.store(0, std::memory_order_release);
  stop_requested_.store(false, std::memory_order_release);
  // The threads are joined: their stores are seen.
  return !loop_failed.load(std::memory_order_relaxed);
}

}  // namespace lirn
