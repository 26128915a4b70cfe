// Opening the store, the schema and its migration, and the meta table.
#include "vimo/runtime/db/runtime_db.hpp"

#include <fmt/format.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <limits>
#include <system_error>

#include "vimo/uuid.hpp"

namespace vimo::runtime::db {

namespace {

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS meta (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS sessions (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL,
  kind TEXT NOT NULL DEFAULT 'pty',
  status TEXT NOT NULL,
  engine TEXT,
  command TEXT NOT NULL,
  args_json TEXT NOT NULL DEFAULT '[]',
  cwd TEXT,
  project_id TEXT,
  project_root TEXT,
  agent_name TEXT,
  team_name TEXT,
  grid_row INTEGER,
  grid_col INTEGER,
  pid INTEGER,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  exit_code INTEGER,
  cowork_result_path TEXT,
  pid_boot_id TEXT,
  pid_start_ticks INTEGER
);
CREATE INDEX IF NOT EXISTS idx_sessions_status ON sessions(status);
CREATE INDEX IF NOT EXISTS idx_sessions_project_root ON sessions(project_root);
CREATE TABLE IF NOT EXISTS transcript_chunks (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  session_id TEXT NOT NULL,
  stream TEXT NOT NULL,
  chunk TEXT NOT NULL,
  created_at TEXT NOT NULL,
  cursor INTEGER NOT NULL,
  FOREIGN KEY(session_id) REFERENCES sessions(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_transcript_session_cursor ON transcript_chunks(session_id, cursor);
CREATE INDEX IF NOT EXISTS idx_transcript_chunk ON transcript_chunks(chunk);
CREATE INDEX IF NOT EXISTS idx_transcript_screen ON transcript_chunks(session_id, cursor) WHERE stream = 'screen';
CREATE TABLE IF NOT EXISTS events (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  kind TEXT NOT NULL,
  subject_id TEXT,
  message TEXT NOT NULL,
  payload_json TEXT,
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_events_created_at ON events(created_at);
CREATE TABLE IF NOT EXISTS kanban_columns (
  column_key TEXT PRIMARY KEY,
  title TEXT NOT NULL,
  lane_kind TEXT NOT NULL,
  order_index INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS kanban_cards (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL,
  lane_key TEXT NOT NULL,
  session_id TEXT,
  agent TEXT,
  team TEXT,
  order_index INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS workflows (
  id TEXT PRIMARY KEY,
  kind TEXT NOT NULL,
  project TEXT,
  feature TEXT NOT NULL,
  task TEXT NOT NULL,
  mode TEXT,
  layout TEXT,
  engine TEXT,
  state TEXT NOT NULL,
  coordinator_todo_id TEXT,
  label TEXT,
  crafted TEXT,
  note TEXT,
  reason TEXT,
  architect_session_id TEXT,
  worker_session_id TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_workflows_kind_state ON workflows(kind, state);
CREATE INDEX IF NOT EXISTS idx_workflows_project ON workflows(project);
CREATE TABLE IF NOT EXISTS projects (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  root TEXT NOT NULL UNIQUE,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_projects_name ON projects(name);
)sql";

// Columns added after the first releases of the schema; older files gain them on open.
struct AddedColumn {
  const char* table;
  const char* column;
  const char* type;
};
constexpr AddedColumn kAddedColumns[] = {
    {"sessions", "agent_name", "TEXT"}, {"sessions", "team_name", "TEXT"},
    {"sessions", "grid_row", "INTEGER"}, {"sessions", "grid_col", "INTEGER"},
    {"workflows", "layout", "TEXT"},     {"sessions", "pid_boot_id", "TEXT"},
    {"sessions", "pid_start_ticks", "INTEGER"}, {"workflows", "dispatch_started", "TEXT"},
};

struct SeedColumn {
  const char* key;
  const char* title;
  const char* kind;
  int64_t order;
};
constexpr SeedColumn kSeedColumns[] = {
    {"needs-input", "Needs Input", "needs_input", 0}, {"running", "Running", "running", 1},
    {"waiting", "Waiting", "waiting", 2},             {"queued", "Queued", "queued", 3},
    {"done", "Done", "done", 4},
};

// When a commit checkpoints the log without waiting, and when it waits to empty it. A longer
// interval copies a page that several commits changed (the chunk index's inner pages) back
// once instead of once per commit; the emptying stays below 64 MiB of log at 4 KiB pages.
constexpr int kWalPassiveCheckpointPages = 8000;
constexpr int kWalTruncateCheckpointPages = 12000;

constexpr int kReadFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
constexpr int kOpenFlags = kReadFlags | SQLITE_OPEN_CREATE;

void create_parent_dir(const std::filesystem::path& path) {
  const std::filesystem::path parent = path.parent_path();
  if (parent.empty()) return;
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) throw Error::os(ec.value()).context(fmt::format("create runtime db dir {}", parent.string()));
}

// A new store is created 0600: it holds every transcript. SQLite gives its log and
// shared-memory files the database file's mode. Only a missing file is touched: closing a
// descriptor of a file that a connection of this process has open would drop its locks. A URI
// names no plain file and is left to SQLite. True when the file was created here.
bool create_private_file(const std::string& path) {
  if (path.rfind("file:", 0) == 0) return false;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;  // an existing file, or a failure SQLite's own open reports
  ::close(fd);
  return true;
}

sqlite::Connection open_connection(const std::filesystem::path& path, int flags, bool& created) {
  const std::string& text = path.native();
  const std::string context = fmt::format("open runtime sqlite {}", text);
  // A C string would silently end at the NUL and open another file.
  if (text.find('\0') != std::string::npos) {
    throw Error("path contains an interior nul byte").context(context);
  }
  created = (flags & SQLITE_OPEN_CREATE) != 0 && create_private_file(text);
  try {
    sqlite::Connection conn = sqlite::Connection::open(text, flags);
    conn.set_busy_timeout(kBusyTimeoutMs);
    return conn;
  } catch (const Error& e) {
    throw e.context(context);
  }
}

}  // namespace

RuntimeDb RuntimeDb::open(const std::filesystem::path& path) {
  if (path.native().find('\0') == std::string::npos) create_parent_dir(path);
  bool created = false;
  RuntimeDb db(open_connection(path, kOpenFlags, created));
  // The library in use may leave foreign keys off by default; the cascade needs them.
  db.conn_.exec("PRAGMA foreign_keys = ON");
  // A new file is set up without flushes to disk, which were most of a first start's time:
  // a crash during the set-up loses only the set-up itself, which the next open repeats (an
  // empty file is an empty store, and every migration step is idempotent).
  if (created) db.conn_.exec("PRAGMA synchronous = OFF");
  // The first statement that reads the file: a file that is no store fails here, named.
  with_context(fmt::format("open runtime sqlite {}", path.native()),
               [&] { db.conn_.exec("PRAGMA journal_mode = WAL"); });
  if (!created) db.conn_.exec("PRAGMA synchronous = NORMAL");
  // An insert inside a transaction keeps a journal of its own, for undoing just that insert;
  // in memory it costs no file writes, and it lives only until the transaction ends.
  db.conn_.exec("PRAGMA temp_store = MEMORY");
  // The log is bounded however many connections write: emptied once it passes about 47 MiB
  // (at 4 KiB pages), and cut back to 16 MiB whenever it restarts.
  db.conn_.set_wal_checkpoints(kWalPassiveCheckpointPages, kWalTruncateCheckpointPages);
  db.conn_.exec("PRAGMA journal_size_limit = 16777216");
  db.migrate();
  if (created) db.conn_.exec("PRAGMA synchronous = NORMAL");
  return db;
}

RuntimeDb RuntimeDb::open_for_reading(const std::filesystem::path& path) {
  bool created = false;
  RuntimeDb db(open_connection(path, kReadFlags, created));
  db.conn_.exec("PRAGMA query_only = ON");
  // Sorts and groupings that spill go to memory, as on the connection that writes.
  db.conn_.exec("PRAGMA temp_store = MEMORY");
  return db;
}

void RuntimeDb::limit_page_cache(int kib) {
  conn_.exec(fmt::format("PRAGMA cache_size = -{}", kib).c_str());
}

void RuntimeDb::release_memory() { conn_.release_memory(); }

void RuntimeDb::leave_checkpoints_to(std::function<void(int)> on_log) { conn_.report_log_pages(std::move(on_log)); }

sqlite::Connection::LogCheckpoint RuntimeDb::checkpoint_passive() { return conn_.checkpoint_passive(); }

void RuntimeDb::never_wait_for_locks() { conn_.set_busy_timeout(0); }

void RuntimeDb::migrate() {
  conn_.exec(kSchema);
  for (const AddedColumn& c : kAddedColumns) ensure_column(c.table, c.column, c.type);
  seed_kanban_columns();
  set_meta("schema_version", std::to_string(kSchemaVersion));
}

void RuntimeDb::ensure_column(const char* table, const char* column, const char* declared_type) {
  // Names come only from the fixed list above, never from outside text.
  auto info = conn_.prepare(fmt::format("PRAGMA table_info({})", table));
  while (info.step()) {
    if (info.text(1) == column) return;
  }
  conn_.exec(fmt::format("ALTER TABLE {} ADD COLUMN {} {}", table, column, declared_type).c_str());
}

void RuntimeDb::seed_kanban_columns() {
  for (const SeedColumn& c : kSeedColumns) {
    conn_
        .prepare(
            "INSERT INTO kanban_columns(column_key, title, lane_kind, order_index) "
            "VALUES (?1, ?2, ?3, ?4) ON CONFLICT(column_key) DO NOTHING")
        .bind_text(1, c.key)
        .bind_text(2, c.title)
        .bind_text(3, c.kind)
        .bind_int(4, c.order)
        .run();
  }
}

std::optional<std::string> RuntimeDb::meta(std::string_view key) {
  auto stmt = conn_.prepare("SELECT value FROM meta WHERE key = ?1");
  stmt.bind_text(1, key);
  if (!stmt.step()) return std::nullopt;
  return stmt.text(0);
}

void RuntimeDb::set_meta(std::string_view key, std::string_view value) {
  conn_
      .prepare(
          "INSERT INTO meta(key, value) VALUES (?1, ?2) "
          "ON CONFLICT(key) DO UPDATE SET value = excluded.value")
      .bind_text(1, key)
      .bind_text(2, value)
      .run();
}

std::vector<std::pair<std::string, std::string>> RuntimeDb::meta_with_prefix(std::string_view prefix) {
  auto stmt = conn_.prepare("SELECT key, value FROM meta WHERE substr(key, 1, length(?1)) = ?1 ORDER BY key");
  stmt.bind_text(1, prefix);
  std::vector<std::pair<std::string, std::string>> found;
  while (stmt.step()) found.emplace_back(stmt.text(0), stmt.text(1));
  return found;
}

void RuntimeDb::delete_meta(std::string_view key) {
  conn_.prepare("DELETE FROM meta WHERE key = ?1").bind_text(1, key).run();
}

void RuntimeDb::in_savepoint(const std::function<void(RuntimeDb&)>& write) {
  conn_.prepare("SAVEPOINT one_write").run();
  try {
    write(*this);
  } catch (...) {
    try {
      conn_.prepare("ROLLBACK TO one_write").run();
      conn_.prepare("RELEASE one_write").run();
    } catch (const std::exception&) {
      // The failure ended the transaction, and the savepoint with it.
    }
    throw;
  }
  conn_.prepare("RELEASE one_write").run();
}

int64_t RuntimeDb::schema_version() {
  const auto value = meta("schema_version");
  if (!value) return 0;
  return parse_decimal_i64(*value).value_or(0);
}

std::string RuntimeDb::runtime_id() {
  if (auto stored = meta("runtime_id")) return *stored;
  std::string id = uuid::new_v4();
  set_meta("runtime_id", id);
  return id;
}

std::optional<int64_t> parse_decimal_i64(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Accumulate towards the negative side, which holds one more value than the positive.
  int64_t value = 0;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  for (const char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    const int digit = ch - '0';
    if (value < (kMin + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (negative) return value;
  if (value == kMin) return std::nullopt;
  return -value;
}

std::string like_contains_pattern(std::string_view text) {
  // The escape character itself is escaped too, so every search is literal.
  std::string pattern = "%";
  for (const char ch : text) {
    if (ch == '\\' || ch == '%' || ch == '_') pattern += '\\';
    pattern += ch;
  }
  pattern += '%';
  return pattern;
}

}  // namespace vimo::runtime::db
