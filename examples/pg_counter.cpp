// PostgreSQL on the event loop, never blocking it: each loop keeps one
// connection (libpq's asynchronous calls), whose socket the loop watches
// (Loop::watch), and a handler answers later, through a Reply, when its
// query's result comes. Queries wait their turn on the loop's connection;
// other requests, /health among them, are answered meanwhile. Every value
// from a request goes to the server as a bound parameter, never into the
// SQL text.
//
//   build/examples/pg_counter 8086 "host=/run/postgresql dbname=postgres"
//   curl http://127.0.0.1:8086/count/apples            # apples 1, then apples 2...
//   curl 'http://127.0.0.1:8086/sleep?seconds=0.2'     # a query that takes its time
//   curl http://127.0.0.1:8086/health                  # at once, while one sleeps
//
// The connection string is libpq's: give a socket directory or hostaddr=
// (a host name would be looked up, blocking, when the connection starts).
// SIGTERM or SIGINT stops it.

#include <libpq-fe.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lirn/lirn.h"

namespace {

// What a query gave: the first row's values, or what went wrong.
struct Result {
  bool ok = false;
  std::string error;
  std::vector<std::string> row;
};

std::string trimmed(const char* text) {
  std::string s = text != nullptr ? text : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// One loop's connection. It connects when the first query comes (and again
// after it broke), sends one query at a time and hands each its Result on
// the loop. Every call happens on the loop's thread.
class PgClient {
 public:
  PgClient(lirn::Loop loop, std::string conninfo)
      : loop_(std::move(loop)), conninfo_(std::move(conninfo)) {}
  PgClient(const PgClient&) = delete;
  PgClient& operator=(const PgClient&) = delete;
  ~PgClient() { disconnect(); }

  // Runs `sql` with `params` bound to $1, $2...; `done` gets the result.
  void query(std::string sql, std::vector<std::string> params, std::function<void(Result)> done) {
    queue_.push_back(Query{std::move(sql), std::move(params), std::move(done)});
    if (conn_ == nullptr) {
      connect();
    } else if (state_ == State::ready) {
      send_next();
    }
  }

 private:
  enum class State { connecting, ready, busy };
  struct Query {
    std::string sql;
    std::vector<std::string> params;
    std::function<void(Result)> done;
  };

  void connect() {
    conn_ = PQconnectStart(conninfo_.c_str());
    if (conn_ == nullptr || PQstatus(conn_) == CONNECTION_BAD) {
      broken();
      return;
    }
    state_ = State::connecting;
    // Before the first PQconnectPoll(), libpq waits to write.
    watch_socket(lirn::Interest::write);
  }

  // Watches the connection's socket anew: libpq may close its socket and
  // open another while it connects (the same number, perhaps).
  void watch_socket(lirn::Interest interest) {
    watch_.cancel();  // first: one watch per descriptor
    watch_ = loop_.watch(PQsocket(conn_), interest, [this](lirn::Ready ready) { on_ready(ready); });
  }

  void on_ready(lirn::Ready ready) {
    if (state_ == State::connecting) {
      switch (PQconnectPoll(conn_)) {
        case PGRES_POLLING_READING: watch_socket(lirn::Interest::read); return;
        case PGRES_POLLING_WRITING: watch_socket(lirn::Interest::write); return;
        case PGRES_POLLING_OK:
          PQsetnonblocking(conn_, 1);
          state_ = State::ready;
          watch_socket(lirn::Interest::read);
          send_next();
          return;
        default: broken(); return;
      }
    }
    if ((ready.readable || ready.failed) && PQconsumeInput(conn_) == 0) {
      broken();
      return;
    }
    if (state_ == State::ready) {
      // Nothing asked: the server went, or spoke on its own (a notice).
      if (ready.failed || PQstatus(conn_) == CONNECTION_BAD) broken();
      return;
    }
    if (flushing_ && !flush()) return;
    collect();
  }

  void send_next() {
    if (state_ != State::ready || queue_.empty()) return;
    const Query& next = queue_.front();
    std::vector<const char*> values;
    for (const std::string& param : next.params) values.push_back(param.c_str());
    if (PQsendQueryParams(conn_, next.sql.c_str(), static_cast<int>(values.size()), nullptr,
                          values.data(), nullptr, nullptr, 0) == 0) {
      broken();
      return;
    }
    state_ = State::busy;
    if (flush()) collect();
  }

  // Sends what libpq holds; while some is left, the watch waits for
  // writing too (and for reading: the server may answer meanwhile).
  bool flush() {
    const int left = PQflush(conn_);
    if (left < 0) {
      broken();
      return false;
    }
    flushing_ = left == 1;
    watch_.want(flushing_ ? lirn::Interest::read_write : lirn::Interest::read);
    return true;
  }

  // Takes the results that have come; the query is done when there are no more.
  void collect() {
    while (PQisBusy(conn_) == 0) {
      PGresult* piece = PQgetResult(conn_);
      if (piece == nullptr) {
        Query done = std::move(queue_.front());
        queue_.pop_front();
        state_ = State::ready;
        Result result = std::move(result_);
        result_ = Result{};
        done.done(std::move(result));
        send_next();
        return;
      }
      const ExecStatusType status = PQresultStatus(piece);
      if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) {
        if (result_.error.empty()) result_.ok = true;
        for (int column = 0;
             status == PGRES_TUPLES_OK && PQntuples(piece) > 0 && column < PQnfields(piece);
             ++column) {
          result_.row.emplace_back(PQgetvalue(piece, 0, column));
        }
      } else {
        result_.ok = false;
        result_.error = trimmed(PQresultErrorMessage(piece));
      }
      PQclear(piece);
    }
    if (PQstatus(conn_) == CONNECTION_BAD) broken();
  }

  // The connection failed or broke: every query waiting hears why, and
  // the next one connects again.
  void broken() {
    const std::string why =
        conn_ != nullptr ? trimmed(PQerrorMessage(conn_)) : "out of memory for the connection";
    disconnect();
    std::deque<Query> failed;
    failed.swap(queue_);
    for (Query& query : failed) query.done(Result{.ok = false, .error = why, .row = {}});
  }

  void disconnect() {
    watch_.cancel();  // before PQfinish() closes the socket
    if (conn_ != nullptr) PQfinish(conn_);
    conn_ = nullptr;
    state_ = State::connecting;
    flushing_ = false;
    result_ = Result{};
  }

  lirn::Loop loop_;
  std::string conninfo_;
  PGconn* conn_ = nullptr;
  State state_ = State::connecting;
  bool flushing_ = false;
  lirn::Watch watch_;
  std::deque<Query> queue_;
  Result result_;  // of the query in progress
};

std::string g_conninfo;

// The connection of the loop serving this request: each loop runs on a
// thread of its own, and its handlers on that thread.
PgClient& client(lirn::Context& ctx) {
  thread_local std::unique_ptr<PgClient> mine;
  if (mine == nullptr) mine = std::make_unique<PgClient>(ctx.loop(), g_conninfo);
  return *mine;
}

// Answers `reply` with the first value of the result, or 503 with the error.
std::function<void(Result)> answer(lirn::Reply reply, std::string prefix) {
  return [reply = std::move(reply), prefix = std::move(prefix)](Result result) mutable {
    if (!result.ok) {
      reply.status(503);
      reply.text("database: " + result.error + "\n");
      return;
    }
    reply.text(prefix + (result.row.empty() ? "" : result.row.front()) + "\n");
  };
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr,
                 "usage: pg_counter PORT CONNINFO (serves on 127.0.0.1:PORT; CONNINFO is "
                 "libpq's, e.g. \"host=/run/postgresql dbname=postgres\")\n");
    return 2;
  }
  g_conninfo = argv[2];

  // The table, once, before serving: a blocking call is fine here, where
  // no loop runs yet. It also tells at once when the server is not there.
  PGconn* setup = PQconnectdb(g_conninfo.c_str());
  PGresult* made = PQexec(setup,
                          "CREATE TABLE IF NOT EXISTS counters "
                          "(name text PRIMARY KEY, hits bigint NOT NULL)");
  const bool table_ok = PQresultStatus(made) == PGRES_COMMAND_OK;
  if (!table_ok) {
    std::fprintf(stderr, "pg_counter: cannot make the counters table: %s\n",
                 trimmed(PQerrorMessage(setup)).c_str());
  }
  PQclear(made);
  PQfinish(setup);
  if (!table_ok) return 1;

  lirn::Lirn app = lirn::Lirn::new_();
  app.get("/health", [](lirn::Context& ctx) { return ctx.text("ok\n"); });
  app.get("/count/:name", [](lirn::Context& ctx) {
    const std::string name = ctx.param_value("name").value_or("");
    // libpq takes parameters as C strings: one would end at a NUL byte.
    if (name.find('\0') != std::string::npos) {
      ctx.status(400);
      return ctx.text("a name cannot hold a NUL byte (%00)\n");
    }
    lirn::Reply reply = ctx.defer();
    client(ctx).query(
        "INSERT INTO counters (name, hits) VALUES ($1, 1) "
        "ON CONFLICT (name) DO UPDATE SET hits = counters.hits + 1 RETURNING hits",
        {name}, answer(std::move(reply), name + " "));
    return lirn::Reply::later();
  });
  // A query that takes its time: pg_sleep(0.2) unless ?seconds= says otherwise.
  app.get("/sleep", [](lirn::Context& ctx) {
    const std::string seconds = ctx.query_value("seconds").value_or("0.2");
    if (seconds.find('\0') != std::string::npos) {
      ctx.status(400);
      return ctx.text("seconds cannot hold a NUL byte (%00)\n");
    }
    lirn::Reply reply = ctx.defer();
    client(ctx).query("SELECT 'slept ' || $1::float8 FROM pg_sleep($1::float8)", {seconds},
                      answer(std::move(reply), ""));
    return lirn::Reply::later();
  });

  lirn::ServerSettings settings;
  settings.host = "127.0.0.1";
  settings.port = std::atoi(argv[1]);
  settings.stop_on_signals = true;
  return app.listen(settings) ? 0 : 1;
}
