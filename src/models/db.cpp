#include "models/db.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/fileio.h"
#include "common/logger.h"
#include "models/fts_grams.h"
#include "models/fts_snippet.h"
#include "models/fts_tokenizer.h"
#include "models/schema.h"

namespace qel {

struct CachedStatement {
  CachedStatement(SQLite::Database& db, const std::string& sql) : stmt(db, sql) {}
  SQLite::Statement stmt;
  bool busy = false;  // stepping; a nested call with the same text prepares its own
};

namespace {

constexpr char kVaultNotOpenId[] = "model.db.vault_not_open";
constexpr char kZeroTimeText[] = "0001-01-01 00:00:00+00:00";
constexpr auto kSlowStatement = std::chrono::milliseconds(200);
constexpr size_t kMaxCachedStatements = 128;
// How many steps of a statement pass between two looks at its context.
constexpr int kProgressSteps = 1000;
constexpr const char* kPragmas[] = {
    "PRAGMA journal_mode=WAL",
    "PRAGMA synchronous=NORMAL",
    "PRAGMA busy_timeout=5000",
    // 32 MiB of page cache: the link resolution of a save reads the id,
    // title and path of every document, which must not go to the disk.
    "PRAGMA cache_size=-32768",
    // The savepoints inside a save or an indexing journal the pages they
    // change first: in memory, not through a temporary file.
    "PRAGMA temp_store=MEMORY",
};

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// An error of the open, with its message id and zh-CN text.
Error OpenError(const char* id, const char* format, const Error& cause) {
  const FmtArg args[] = {FmtArg(cause)};
  return FormatError(format, args, id);
}

Error DriverError(const std::exception& e) { return Error::New(e.what()); }

// The statement log: failed statements and those slower than 200 ms, on
// standard output. Bound values are never logged (they hold note text).
void LogStatement(std::string_view sql, std::chrono::steady_clock::duration elapsed, int64_t rows, const Error& err) {
  if (err.ok() && elapsed < kSlowStatement) return;
  char when[32] = "";
  const time_t now = time(nullptr);
  struct tm tm_local;
  if (localtime_r(&now, &tm_local) != nullptr) {
    strftime(when, sizeof when, "%Y/%m/%d %H:%M:%S", &tm_local);
  }
  const double ms = std::chrono::duration<double, std::milli>(elapsed).count();
  const std::string head = err ? err.message() : std::string("SLOW SQL >= 200ms");
  LogStdout(Sprintf("\r\n%s %s\n[%.3fms] [rows:%d] %s", when, head, ms, rows, sql));
}

void BindAll(SQLite::Statement& st, std::span<const DbArg> args) {
  for (size_t i = 0; i < args.size(); ++i) {
    const int idx = static_cast<int>(i) + 1;
    const DbArg& a = args[i];
    switch (a.kind()) {
      case DbArg::Kind::kNull:
        st.bind(idx);
        break;
      case DbArg::Kind::kInt:
        st.bind(idx, a.as_int());
        break;
      case DbArg::Kind::kDouble:
        st.bind(idx, a.as_double());
        break;
      case DbArg::Kind::kText:
        st.bindNoCopy(idx, a.as_text());
        break;
      case DbArg::Kind::kBlob:
        st.bindNoCopy(idx, a.as_text().data(), static_cast<int>(a.as_text().size()));
        break;
    }
  }
}

}  // namespace

const Error& ErrVaultNotOpen() {
  static const Error err = Error::WithCause(kVaultNotOpenText, kVaultNotOpenId, Error());
  return err;
}

const Error& ErrRecordNotFound() {
  static const Error err = Error::New("record not found");
  return err;
}

bool IsZeroTime(const TimeValue& t) { return t.instant == TimeInstant{}; }

std::string FormatDBValue(const TimeValue& t) {
  if (IsZeroTime(t)) return kZeroTimeText;
  return FormatDBTime(LocalTimeOf(t.instant));
}

Result<TimeValue> ParseDBValue(std::string_view text) {
  if (text.empty() || text.starts_with("0001-01-01")) return TimeValue{};
  return ParseDBTime(text);
}

DbArg::DbArg(const TimeValue& t) : kind_(Kind::kText), own_(FormatDBValue(t)) {}

DbArg DbArg::Blob(std::string_view bytes) {
  DbArg a(bytes);
  a.kind_ = Kind::kBlob;
  return a;
}

// --- DbRow --------------------------------------------------------------------

namespace {

bool InRange(const CachedStatement* s, int col) { return s != nullptr && col >= 0 && col < s->stmt.getColumnCount(); }

}  // namespace

int DbRow::ColumnCount() const { return stmt_ ? stmt_->stmt.getColumnCount() : 0; }

std::string DbRow::ColumnName(int col) const {
  if (!InRange(stmt_, col)) return {};
  try {
    return stmt_->stmt.getColumnName(col);
  } catch (const std::exception&) {
    return {};
  }
}

bool DbRow::IsNull(int col) const {
  if (!InRange(stmt_, col)) return true;
  try {
    return stmt_->stmt.isColumnNull(col);
  } catch (const std::exception&) {
    return true;
  }
}

int64_t DbRow::Int(int col) const {
  if (!InRange(stmt_, col)) return 0;
  try {
    return stmt_->stmt.getColumn(col).getInt64();
  } catch (const std::exception&) {
    return 0;
  }
}

std::string DbRow::Text(int col) const { return std::string(TextView(col)); }

std::string_view DbRow::TextView(int col) const {
  if (!InRange(stmt_, col)) return {};
  try {
    SQLite::Column c = stmt_->stmt.getColumn(col);
    const char* p = c.getText();
    return std::string_view(p, static_cast<size_t>(c.getBytes()));
  } catch (const std::exception&) {
    return {};
  }
}

std::string DbRow::Blob(int col) const { return std::string(BlobView(col)); }

std::string_view DbRow::BlobView(int col) const {
  if (!InRange(stmt_, col)) return {};
  try {
    SQLite::Column c = stmt_->stmt.getColumn(col);
    const void* p = c.getBlob();
    const int n = c.getBytes();
    if (p == nullptr || n <= 0) return {};
    return std::string_view(static_cast<const char*>(p), static_cast<size_t>(n));
  } catch (const std::exception&) {
    return {};
  }
}

Result<TimeValue> DbRow::Time(int col) const {
  Result<TimeValue> t = ParseDBValue(Text(col));
  if (!t.ok()) return Errorf("read column %s: %w", ColumnName(col), t.error());
  return t;
}

// --- Database -----------------------------------------------------------------

namespace {

// One SQLite connection with its cached statements.
struct Connection {
  // The cached statement for sql, or (while that one is stepping) a fresh
  // one owned by *temp. Throws SQLite::Exception when sql does not compile.
  CachedStatement* Acquire(std::string_view sql, std::unique_ptr<CachedStatement>* temp) {
    auto it = stmts.find(sql);
    if (it != stmts.end() && !it->second->busy) return it->second.get();
    if (it != stmts.end()) {
      *temp = std::make_unique<CachedStatement>(*conn, std::string(sql));
      return temp->get();
    }
    if (stmts.size() >= kMaxCachedStatements) {
      for (auto i = stmts.begin(); i != stmts.end();) {
        i = i->second->busy ? std::next(i) : stmts.erase(i);
      }
    }
    auto owned = std::make_unique<CachedStatement>(*conn, std::string(sql));
    CachedStatement* p = owned.get();
    stmts.emplace(std::string(sql), std::move(owned));
    return p;
  }

  // Finalises every statement before the connection, so closing never finds
  // one still open.
  void Release() {
    stmts.clear();
    conn.reset();
  }

  // Asked by SQLite every kProgressSteps steps of a statement: non-zero
  // interrupts it. `ctx` is that of the call in progress (null for none).
  static int Progress(void* arg) {
    const Context* ctx = static_cast<Connection*>(arg)->ctx;
    return ctx != nullptr && ctx->Done() ? 1 : 0;
  }
  void WatchProgress() { sqlite3_progress_handler(conn->getHandle(), kProgressSteps, &Progress, this); }

  std::unique_ptr<SQLite::Database> conn;
  std::unordered_map<std::string, std::unique_ptr<CachedStatement>, StringHash, std::equal_to<>> stmts;
  const Context* ctx = nullptr;
};

// The functions and tokenizers every query of the vault may use, on a
// freshly opened connection; their failures are logged.
void RegisterExtensions(sqlite3* handle) {
  if (Error err = RegisterFtsTokenizer(handle)) QLOG("full-text tokenizer: %v", err);
  if (Error err = RegisterGramTokenizer(handle)) QLOG("substring index tokenizer: %v", err);
  if (Error err = RegisterFtsSnippet(handle)) QLOG("full-text excerpts: %v", err);
}

// Runs one statement on c to its end (see Database::Run). `still_open` is
// asked after each row.
Error RunOn(Connection& c, std::string_view sql, std::span<const DbArg> args, const DbRowFn* on_row, int64_t* changes,
            const Context* ctx, const std::function<bool()>& still_open) {
  const auto start = std::chrono::steady_clock::now();
  const bool has_fn = on_row != nullptr && *on_row;
  int64_t rows = 0;
  Error driver_err;
  Error row_err;
  CachedStatement* entry = nullptr;
  std::unique_ptr<CachedStatement> temp;
  const Context* outer_ctx = std::exchange(c.ctx, ctx != nullptr ? ctx : c.ctx);
  try {
    entry = c.Acquire(sql, &temp);
    entry->busy = true;
    BindAll(entry->stmt, args);
    while (entry->stmt.executeStep()) {
      ++rows;
      if (!has_fn) continue;
      row_err = (*on_row)(DbRow(entry));
      if (row_err) break;
      if (!still_open()) {
        row_err = ErrVaultNotOpen();
        break;
      }
    }
    if (!has_fn) rows = entry->stmt.getChanges();
  } catch (const std::exception& e) {
    driver_err = DriverError(e);
  }
  c.ctx = outer_ctx;
  if (entry != nullptr) {
    entry->stmt.tryReset();
    try {
      entry->stmt.clearBindings();
    } catch (const std::exception&) {
    }
    entry->busy = false;
  }
  // A query stopped because its caller went away is no fault of the query.
  if (driver_err && ctx != nullptr && ctx->Done()) return ctx->Err();
  // Nor is one that the database's close interrupted: it was closed.
  if (driver_err && !still_open()) return ErrVaultNotOpen();
  LogStatement(sql, std::chrono::steady_clock::now() - start, rows, driver_err);
  if (changes != nullptr) *changes = rows;
  return driver_err ? driver_err : row_err;
}

}  // namespace

struct Database::Impl {
  // Holds the lock for one call and counts the calls in progress on the
  // thread that holds it; the last one out releases a closed connection.
  class Scope {
   public:
    explicit Scope(Impl& impl) : impl_(impl), lock_(impl.mu, std::defer_lock) {
      impl_.waiting.fetch_add(1, std::memory_order_relaxed);
      lock_.lock();
      impl_.waiting.fetch_sub(1, std::memory_order_relaxed);
      if (impl_.depth++ == 0) impl_.owner = std::this_thread::get_id();
    }
    ~Scope() {
      if (--impl_.depth == 0) {
        impl_.owner = std::thread::id();
        if (!impl_.open.load()) impl_.main.Release();
      }
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    Impl& impl_;
    std::unique_lock<std::recursive_mutex> lock_;
  };

  // A read connection and who uses it: at most one thread at a time, which
  // may nest calls on it.
  struct Reader {
    Connection c;
    std::thread::id owner;
    int depth = 0;
  };

  // Lends a read connection to this thread for one call (the one it holds
  // already, when the call is nested); null when the vault is closed or no
  // connection could be opened (then `err` says why).
  class Lease {
   public:
    explicit Lease(Impl& impl) : impl_(impl) { reader_ = impl_.Borrow(&err); }
    ~Lease() {
      if (reader_ != nullptr) impl_.GiveBack(reader_);
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Reader* get() const { return reader_; }
    Error err;

   private:
    Impl& impl_;
    Reader* reader_ = nullptr;
  };

  Reader* Borrow(Error* err) {
    const std::thread::id me = std::this_thread::get_id();
    std::unique_lock<std::mutex> lock(pool_mu);
    for (;;) {
      if (!open.load()) {
        *err = ErrVaultNotOpen();
        return nullptr;
      }
      Reader* idle = nullptr;
      for (const auto& r : readers) {
        if (r->owner == me) {
          ++r->depth;
          return r.get();
        }
        if (r->depth == 0 && r->c.conn != nullptr && idle == nullptr) idle = r.get();
      }
      if (idle != nullptr) {
        idle->owner = me;
        idle->depth = 1;
        return idle;
      }
      if (readers.size() + opening < kReadConnections) break;
      pool_cv.wait(lock);
    }
    // Opened outside the lock: the others go on meanwhile.
    ++opening;
    lock.unlock();
    Result<std::unique_ptr<SQLite::Database>> conn = OpenReadConnection(path);
    lock.lock();
    --opening;
    if (!conn.ok() || !open.load()) {
      pool_cv.notify_all();
      *err = conn.ok() ? ErrVaultNotOpen() : conn.error();
      return nullptr;
    }
    auto r = std::make_unique<Reader>();
    r->c.conn = std::move(*conn);
    r->c.WatchProgress();
    r->owner = me;
    r->depth = 1;
    readers.push_back(std::move(r));
    return readers.back().get();
  }

  void GiveBack(Reader* r) {
    {
      std::lock_guard<std::mutex> lock(pool_mu);
      if (--r->depth > 0) return;
      r->owner = std::thread::id();
      if (!open.load()) r->c.Release();
    }
    pool_cv.notify_all();
  }

  static Result<std::unique_ptr<SQLite::Database>> OpenReadConnection(const std::string& path) {
    std::unique_ptr<SQLite::Database> conn;
    try {
      conn = std::make_unique<SQLite::Database>(path, SQLite::OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
    } catch (const std::exception& e) {
      return OpenError("model.db.open_failed", "打开数据库失败: %w", DriverError(e));
    }
    // The main connection checkpoints; a reader that happens to close last
    // must not try.
    sqlite3_db_config(conn->getHandle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    sqlite3_busy_timeout(conn->getHandle(), 5000);
    RegisterExtensions(conn->getHandle());
    return conn;
  }

  // Waits until no other thread reads, then closes the read connections
  // (those of this thread when its calls on them end).
  void CloseReaders() {
    const std::thread::id me = std::this_thread::get_id();
    std::unique_lock<std::mutex> lock(pool_mu);
    // Statements under way stop at their next step.
    for (const auto& r : readers) {
      if (r->depth > 0 && r->owner != me && r->c.conn != nullptr) sqlite3_interrupt(r->c.conn->getHandle());
    }
    pool_cv.wait(lock, [&] {
      if (opening > 0) return false;
      for (const auto& r : readers) {
        if (r->depth > 0 && r->owner != me) return false;
      }
      return true;
    });
    for (const auto& r : readers) {
      if (r->depth == 0) r->c.Release();
    }
  }

  std::string path;
  // Opened with OpenReader: one read-only connection and no pool.
  bool read_only = false;
  // Guards main, depth and tx_depth. Recursive so that the calls made
  // inside a transaction or a row callback, on the same thread, pass through.
  std::recursive_mutex mu;
  std::atomic<int> waiting{0};  // threads waiting for `mu`
  std::atomic<bool> open{false};
  int depth = 0;
  // The thread in a call on the main connection, if any (written under mu).
  std::atomic<std::thread::id> owner{};
  int tx_depth = 0;
  std::atomic<uint64_t> rollbacks{0};
  Connection main;

  // The read connections: guarded by pool_mu; pool_cv wakes those waiting
  // for one, and Close() waiting for all.
  std::mutex pool_mu;
  std::condition_variable pool_cv;
  std::vector<std::unique_ptr<Reader>> readers;
  size_t opening = 0;
};

Database::Database(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Database::~Database() {
  Close();
  std::lock_guard<std::recursive_mutex> lock(impl_->mu);
  impl_->main.Release();
}

Result<std::shared_ptr<Database>> Database::Open(const std::string& path) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (dir.empty()) dir = ".";
  if (Error err = EnsureDir(dir, 0755)) {
    return OpenError("model.db.create_directory_failed", "创建数据库目录失败: %w", err);
  }
  auto impl = std::make_unique<Impl>();
  impl->path = path;
  try {
    // Every call holds impl->mu, so SQLite's own per-call locking (taken
    // again for every column read) is left out.
    impl->main.conn =
        std::make_unique<SQLite::Database>(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
  } catch (const std::exception& e) {
    return OpenError("model.db.open_failed", "打开数据库失败: %w", DriverError(e));
  }
  // The full-text tables' tokenizers live on the connection.
  RegisterExtensions(impl->main.conn->getHandle());
  impl->main.WatchProgress();
  impl->open = true;
  std::shared_ptr<Database> db(new Database(std::move(impl)));
  for (const char* pragma : kPragmas) {
    if (auto r = db->Exec(pragma); !r.ok()) QLOG("failed to apply %q: %v", pragma, r.error());
  }
  if (Error err = MigrateSchema(*db)) {
    db->Close();
    return OpenError("model.db.migration_failed", "自动迁移失败: %w", err);
  }
  QLOG("database initialized: %s", path);
  return db;
}

Result<std::shared_ptr<Database>> Database::OpenReader(const std::string& path) {
  auto impl = std::make_unique<Impl>();
  impl->path = path;
  impl->read_only = true;
  try {
    impl->main.conn = std::make_unique<SQLite::Database>(path, SQLite::OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
  } catch (const std::exception& e) {
    return OpenError("model.db.open_failed", "打开数据库失败: %w", DriverError(e));
  }
  // The main connection checkpoints; a reader that happens to close last
  // must not try.
  sqlite3_db_config(impl->main.conn->getHandle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  impl->open = true;
  std::shared_ptr<Database> db(new Database(std::move(impl)));
  for (const char* pragma : {"PRAGMA busy_timeout=5000", "PRAGMA mmap_size=4294967296"}) {
    if (auto r = db->Exec(pragma); !r.ok()) QLOG("failed to apply %q: %v", pragma, r.error());
  }
  return db;
}

void Database::Close() {
  {
    std::lock_guard<std::recursive_mutex> lock(impl_->mu);
    if (!impl_->open.exchange(false)) return;
    if (impl_->depth == 0) impl_->main.Release();
  }
  // Not under mu: a reader's row callback may be waiting for it, and
  // finds the vault closed once it gets it.
  impl_->CloseReaders();
}

bool Database::IsOpen() const { return impl_->open.load(); }

uint64_t Database::RollbackCount() const { return impl_->rollbacks.load(); }

bool Database::ReadsOnMainConnection() const {
  return impl_->read_only || impl_->owner.load() == std::this_thread::get_id();
}

const std::string& Database::path() const { return impl_->path; }

Error Database::Run(std::string_view sql, std::span<const DbArg> args, const DbRowFn* on_row, int64_t* changes,
                    bool even_if_closed, const Context* ctx) {
  Impl::Scope scope(*impl_);
  if ((!impl_->open.load() && !even_if_closed) || impl_->main.conn == nullptr) return ErrVaultNotOpen();
  return RunOn(impl_->main, sql, args, on_row, changes, ctx, [&] { return even_if_closed || impl_->open.load(); });
}

Result<int64_t> Database::Exec(std::string_view sql, std::initializer_list<DbArg> args) {
  return Exec(sql, std::span<const DbArg>(args.begin(), args.size()));
}

Result<int64_t> Database::Exec(std::string_view sql, std::span<const DbArg> args) {
  int64_t changes = 0;
  if (Error err = Run(sql, args, nullptr, &changes, false)) return err;
  return changes;
}

Error Database::Query(std::string_view sql, std::initializer_list<DbArg> args, const DbRowFn& on_row) {
  return Query(sql, std::span<const DbArg>(args.begin(), args.size()), on_row);
}

Error Database::Query(std::string_view sql, std::span<const DbArg> args, const DbRowFn& on_row) {
  return Run(sql, args, &on_row, nullptr, false);
}

Result<bool> Database::HasRow(std::string_view sql, std::initializer_list<DbArg> args) {
  bool found = false;
  Error err = Query(sql, args, [&](const DbRow&) {
    found = true;
    return Error();
  });
  if (err) return err;
  return found;
}

Result<std::vector<uint64_t>> Database::QueryIDs(std::string_view sql, std::initializer_list<DbArg> args) {
  std::vector<uint64_t> ids;
  Error err = Query(sql, args, [&](const DbRow& row) {
    ids.push_back(static_cast<uint64_t>(row.Int(0)));
    return Error();
  });
  if (err) return err;
  return ids;
}

Error Database::Read(std::string_view sql, std::initializer_list<DbArg> args, const DbRowFn& on_row,
                     const Context* ctx) {
  return Read(sql, std::span<const DbArg>(args.begin(), args.size()), on_row, ctx);
}

Error Database::Read(std::string_view sql, std::span<const DbArg> args, const DbRowFn& on_row, const Context* ctx) {
  if (ctx != nullptr) {
    if (Error err = ctx->Err()) return err;
  }
  if (ReadsOnMainConnection()) {
    return Run(sql, args, &on_row, nullptr, false, ctx);
  }
  Impl::Lease lease(*impl_);
  if (lease.get() == nullptr) return lease.err;
  return RunOn(lease.get()->c, sql, args, &on_row, nullptr, ctx, [&] { return impl_->open.load(); });
}

Error Database::ReadTogether(const std::function<Error()>& fn) {
  if (ReadsOnMainConnection()) return fn();
  Impl::Lease lease(*impl_);
  if (lease.get() == nullptr) return lease.err;
  Connection& c = lease.get()->c;
  bool nested = false;
  {
    std::lock_guard<std::mutex> lock(impl_->pool_mu);
    nested = lease.get()->depth > 1;
  }
  if (nested) return fn();
  const auto still_open = [&] { return impl_->open.load(); };
  if (Error err = RunOn(c, "BEGIN", {}, nullptr, nullptr, nullptr, still_open)) return err;
  Error err = fn();
  // Ending a transaction that only read loses nothing, whatever ends it.
  if (c.conn != nullptr && sqlite3_get_autocommit(c.conn->getHandle()) == 0) {
    if (Error e = RunOn(c, "COMMIT", {}, nullptr, nullptr, nullptr, still_open)) {
      (void)RunOn(c, "ROLLBACK", {}, nullptr, nullptr, nullptr, still_open);
    }
  }
  return err;
}

bool Database::OthersWaiting() const { return impl_->waiting.load(std::memory_order_relaxed) > 0; }

Error Database::WithTransaction(const std::function<Error()>& fn) {
  Impl::Scope scope(*impl_);
  if (!impl_->open.load()) return ErrVaultNotOpen();
  const int level = impl_->tx_depth;
  const std::string savepoint = "qel_tx_" + std::to_string(level);
  auto run = [&](const std::string& sql) { return Run(sql, {}, nullptr, nullptr, true); };

  if (Error err = run(level == 0 ? "BEGIN IMMEDIATE" : "SAVEPOINT " + savepoint)) return err;
  ++impl_->tx_depth;
  Error err = fn();
  --impl_->tx_depth;
  if (err.ok() && !impl_->open.load()) err = ErrVaultNotOpen();
  if (err.ok()) {
    err = run(level == 0 ? "COMMIT" : "RELEASE " + savepoint);
    if (err.ok()) return Error();
  }
  ++impl_->rollbacks;
  // The caller gets the error that ended the transaction; a failure to
  // undo it as well is logged.
  const auto undo = [&](const std::string& sql) {
    if (Error e = run(sql)) QLOG("database: %s failed: %v", sql, e);
  };
  if (level > 0) {
    undo("ROLLBACK TO " + savepoint);
    undo("RELEASE " + savepoint);
  } else if (impl_->main.conn != nullptr && sqlite3_get_autocommit(impl_->main.conn->getHandle()) == 0) {
    // SQLite may have rolled back on its own (a full disk, an interrupt).
    undo("ROLLBACK");
  }
  return err;
}

Error Database::Hold(const std::function<Error()>& fn) {
  Impl::Scope scope(*impl_);
  if (!impl_->open.load()) return ErrVaultNotOpen();
  return fn();
}

}  // namespace qel
