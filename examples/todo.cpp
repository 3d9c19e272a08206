// A JSON todo list kept in SQLite (Debian: libsqlite3-dev), its queries run
// on the worker pool so that a query that waits for a lock holds no event
// loop. The database file is made, with its table, at the first start.
//
//   build/examples/todo 8085 /tmp/todo.db
//   curl -i -d '{"title": "buy milk"}' http://127.0.0.1:8085/todos
//   curl http://127.0.0.1:8085/todos?done=false
//   curl -i -X PUT -d '{"title": "buy milk", "done": true}' http://127.0.0.1:8085/todos/1
//   curl -i -X DELETE http://127.0.0.1:8085/todos/1
//
// Items are {"id": n, "title": text, "done": true or false}; a body that is
// no such object is answered 400 with {"error": why}. SIGTERM or SIGINT
// drains the server and ends the program.

#include <sqlite3.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "lirn/lirn.h"

namespace {

// ordered_json keeps the members in the order written: id, title, done.
using Json = nlohmann::ordered_json;

const char* const kSchema =
    "CREATE TABLE IF NOT EXISTS todos ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " title TEXT NOT NULL,"
    " done INTEGER NOT NULL DEFAULT 0)";

// How long a statement waits for another connection's write lock before
// it fails: far longer than any write here holds it.
constexpr int kBusyTimeoutMs = 5000;

struct Todo {
  std::int64_t id = 0;
  std::string title;
  bool done = false;
};

// What a PUT or POST body holds.
struct Fields {
  std::string title;
  bool done = false;
};

std::string dump(const Json& value) {
  // The text comes from SQLite as it was stored, valid UTF-8 (the parser
  // accepts nothing else); replacing is the rule that never throws.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json to_json(const Todo& todo) {
  return Json{{"id", todo.id}, {"title", todo.title}, {"done", todo.done}};
}

lirn::Response error(lirn::Context& ctx, std::int32_t status, std::string_view why) {
  ctx.status(status);
  return ctx.json(dump(Json{{"error", why}}));
}

// One SQLite connection and its prepared statements; each worker thread
// has its own (SQLite serialises their writes with the busy timeout), so
// no lock of ours is held while a query waits. Values are only ever bound
// to statements: no SQL is built from what a client sends.
class Store {
 public:
  explicit Store(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
      const std::string why = db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
      sqlite3_close(db_);
      throw std::runtime_error("cannot open " + path + ": " + why);
    }
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    // WAL: readers do not wait for the writer, and a write is one append.
    exec("PRAGMA journal_mode=WAL");
    exec("PRAGMA synchronous=NORMAL");
    exec(kSchema);
    insert_ = prepare("INSERT INTO todos (title, done) VALUES (?1, ?2)");
    all_ = prepare("SELECT id, title, done FROM todos ORDER BY id");
    by_done_ = prepare("SELECT id, title, done FROM todos WHERE done = ?1 ORDER BY id");
    one_ = prepare("SELECT id, title, done FROM todos WHERE id = ?1");
    update_ = prepare("UPDATE todos SET title = ?1, done = ?2 WHERE id = ?3");
    remove_ = prepare("DELETE FROM todos WHERE id = ?1");
  }
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store() {
    for (sqlite3_stmt* statement : {insert_, all_, by_done_, one_, update_, remove_})
      sqlite3_finalize(statement);
    sqlite3_close(db_);
  }

  Todo insert(const Fields& fields) {
    Use use(insert_);
    bind_fields(fields, insert_);
    step_done(insert_);
    return Todo{sqlite3_last_insert_rowid(db_), fields.title, fields.done};
  }

  // Every item in id order, or those whose done is `done`.
  Json list(std::optional<bool> done) {
    sqlite3_stmt* const statement = done ? by_done_ : all_;
    Use use(statement);
    if (done) sqlite3_bind_int(statement, 1, *done ? 1 : 0);
    Json items = Json::array();
    while (step(statement)) items.push_back(to_json(row(statement)));
    return items;
  }

  std::optional<Todo> find(std::int64_t id) {
    Use use(one_);
    sqlite3_bind_int64(one_, 1, id);
    if (!step(one_)) return std::nullopt;
    return row(one_);
  }

  // False when there is no such item.
  bool update(std::int64_t id, const Fields& fields) {
    Use use(update_);
    bind_fields(fields, update_);
    sqlite3_bind_int64(update_, 3, id);
    step_done(update_);
    return sqlite3_changes(db_) > 0;
  }

  bool remove(std::int64_t id) {
    Use use(remove_);
    sqlite3_bind_int64(remove_, 1, id);
    step_done(remove_);
    return sqlite3_changes(db_) > 0;
  }

 private:
  // Resets a statement and its bindings when its use ends, thrown or not.
  struct Use {
    explicit Use(sqlite3_stmt* s) : statement(s) {}
    ~Use() {
      sqlite3_reset(statement);
      sqlite3_clear_bindings(statement);
    }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    sqlite3_stmt* statement;
  };

  void exec(const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
      const std::string why = message != nullptr ? message : sqlite3_errmsg(db_);
      sqlite3_free(message);
      throw std::runtime_error(std::string("SQLite: ") + why + " (in " + sql + ")");
    }
  }
  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr) !=
        SQLITE_OK)
      throw std::runtime_error(std::string("SQLite: ") + sqlite3_errmsg(db_) + " (in " + sql + ")");
    return statement;
  }
  void bind_fields(const Fields& fields, sqlite3_stmt* statement) {
    // The length given: the text is stored byte for byte, NUL bytes too.
    sqlite3_bind_text64(statement, 1, fields.title.data(), fields.title.size(), SQLITE_TRANSIENT,
                        SQLITE_UTF8);
    sqlite3_bind_int(statement, 2, fields.done ? 1 : 0);
  }
  // True for a row, false once done; throws on an error.
  bool step(sqlite3_stmt* statement) {
    const int rc = sqlite3_step(statement);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw std::runtime_error(std::string("SQLite: ") + sqlite3_errmsg(db_));
  }
  void step_done(sqlite3_stmt* statement) {
    if (step(statement)) throw std::runtime_error("SQLite: a row where none was expected");
  }
  static Todo row(sqlite3_stmt* statement) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 1));
    const int bytes = sqlite3_column_bytes(statement, 1);
    return Todo{sqlite3_column_int64(statement, 0),
                std::string(text != nullptr ? text : "", static_cast<std::size_t>(bytes)),
                sqlite3_column_int(statement, 2) != 0};
  }

  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* all_ = nullptr;
  sqlite3_stmt* by_done_ = nullptr;
  sqlite3_stmt* one_ = nullptr;
  sqlite3_stmt* update_ = nullptr;
  sqlite3_stmt* remove_ = nullptr;
};

std::string g_db_path;

// The calling worker's own connection, opened at its first query and
// closed when the worker ends (after the drain).
Store& store() {
  thread_local std::unique_ptr<Store> own;
  if (own == nullptr) own = std::make_unique<Store>(g_db_path);
  return *own;
}

// A PUT or POST body: {"title": text, "done": true or false}, done
// optional (false). The reason it is not one, otherwise.
std::optional<std::string> read_fields(std::string_view body, Fields& fields) {
  // Without exceptions: a body that is no JSON (or no UTF-8) is discarded.
  const Json value = Json::parse(body, nullptr, false);
  if (value.is_discarded()) return "the body is not JSON (in UTF-8)";
  if (!value.is_object())
    return "the body must be a JSON object: {\"title\": text, \"done\": true or false}";
  for (const auto& [key, member] : value.items()) {
    if (key != "title" && key != "done")
      return "unknown field \"" + key + "\": a todo has only \"title\" and \"done\"";
  }
  if (!value.contains("title") || !value["title"].is_string()) return "\"title\" must be a string";
  if (value.contains("done") && !value["done"].is_boolean())
    return "\"done\" must be true or false";
  fields.title = value["title"].get<std::string>();
  fields.done = value.contains("done") && value["done"].get<bool>();
  return std::nullopt;
}

// The :id of the route: a positive number, or nothing (then no item has it).
std::optional<std::int64_t> id_of(const lirn::Context& ctx) {
  const std::string_view text = ctx.params.value_or("id", "");
  std::int64_t id = 0;
  const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (failure != std::errc() || end != text.data() + text.size() || id < 1) return std::nullopt;
  return id;
}

lirn::Response no_such_todo(lirn::Context& ctx) { return error(ctx, 404, "no such todo"); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s PORT DB_FILE (serves on 127.0.0.1:PORT)\n", argv[0]);
    return 2;
  }
  int port = 0;
  const std::string_view port_text = argv[1];
  const auto [port_end, port_failure] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_failure != std::errc() || port_end != port_text.data() + port_text.size() || port < 1 ||
      port > 65535) {
    std::fprintf(stderr, "todo: PORT %s is no port number: give 1 to 65535\n", argv[1]);
    return 2;
  }
  g_db_path = argv[2];
  try {
    // The file and its table, at once: a path that cannot be opened stops
    // the program before it serves.
    Store first(g_db_path);
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "todo: %s\n", failure.what());
    return 1;
  }

  lirn::Lirn app = lirn::Lirn::new_();
  const lirn::RouteOptions on_pool{.on_worker_pool = true};

  app.post(
      "/todos",
      [](lirn::Context& ctx) {
        Fields fields;
        if (const auto why = read_fields(ctx.request.body, fields)) return error(ctx, 400, *why);
        const Todo todo = store().insert(fields);
        ctx.status(201);
        ctx.headers.set("Location", "/todos/" + std::to_string(todo.id));
        return ctx.json(dump(to_json(todo)));
      },
      on_pool);

  app.get(
      "/todos",
      [](lirn::Context& ctx) {
        std::optional<bool> done;
        if (const std::optional<std::string> value = ctx.query_value("done")) {
          if (*value != "true" && *value != "false")
            return error(ctx, 400, "done must be true or false");
          done = *value == "true";
        }
        return ctx.json(dump(store().list(done)));
      },
      on_pool);

  app.get(
      "/todos/:id",
      [](lirn::Context& ctx) {
        const std::optional<std::int64_t> id = id_of(ctx);
        const std::optional<Todo> todo = id ? store().find(*id) : std::nullopt;
        if (!todo) return no_such_todo(ctx);
        return ctx.json(dump(to_json(*todo)));
      },
      on_pool);

  app.put(
      "/todos/:id",
      [](lirn::Context& ctx) {
        Fields fields;
        if (const auto why = read_fields(ctx.request.body, fields)) return error(ctx, 400, *why);
        const std::optional<std::int64_t> id = id_of(ctx);
        if (!id || !store().update(*id, fields)) return no_such_todo(ctx);
        return ctx.json(dump(to_json(Todo{*id, fields.title, fields.done})));
      },
      on_pool);

  app.delete_(
      "/todos/:id",
      [](lirn::Context& ctx) {
        const std::optional<std::int64_t> id = id_of(ctx);
        if (!id || !store().remove(*id)) return no_such_todo(ctx);
        return ctx.no_content();
      },
      on_pool);

  app.get("/health", [](lirn::Context& ctx) { return ctx.text("ok"); });

  // Waiting without a thread: the loop's timer completes the reply.
  app.get("/slow", [](lirn::Context& ctx) {
    lirn::Reply reply = ctx.defer();
    ctx.loop().after(std::chrono::milliseconds(200),
                     [reply = std::move(reply)]() mutable { reply.text("slow"); });
    return reply.later();
  });

  // Waiting on a worker: the loop serves others meanwhile.
  app.get(
      "/slow-pool",
      [](lirn::Context& ctx) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return ctx.text("slow-pool");
      },
      on_pool);

  lirn::ServerSettings settings;
  settings.host = "127.0.0.1";
  settings.port = port;
  settings.worker_threads = 8;
  settings.stop_on_signals = true;
  // Served alone, with no load balancer to notice the drain: SIGTERM stops
  // taking connections at once (behind one, keep the default grace).
  settings.drain_grace_ms = 0;
  // Exits 0 once SIGTERM or SIGINT has drained it; 1 when nothing could be
  // served (standard error says why).
  return app.listen(settings) ? 0 : 1;
}
