// The vault database: one SQLite connection per open vault, and the small
// query API the record operations of models/ are written against.
//
//   auto db = Database::Open(paths.DatabaseDir + "/" + kDatabaseFileName);
//   if (!db.ok()) return db.error();
//   Error err = (*db)->Query(
//       "SELECT id, title FROM documents WHERE rel_path = ?", {rel},
//       [&](const DbRow& row) { id = row.Int(0); return Error(); });
//
// Every statement is a constant text of models/ with "?" placeholders; values
// from outside are only ever bound, never spliced into the SQL.
//
// A Database serialises its writers with one lock around its main
// connection. Read() runs a query on one of a few read-only connections
// beside it instead (the file is in WAL mode), so reads neither wait for
// each other nor for a write. Close() waits for the calls in progress, then
// every later call returns ErrVaultNotOpen(); the object itself stays valid
// for as long as someone holds the shared_ptr, so a job that outlives its
// vault fails softly.
#ifndef QEL_MODELS_DB_H_
#define QEL_MODELS_DB_H_

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/timefmt.h"

namespace qel {

// File name of the database inside the vault's data folder.
inline constexpr char kDatabaseFileName[] = "qel.db";

// The most read connections a Database opens beside its main one (each on
// first need).
inline constexpr size_t kReadConnections = 8;

// Text of "model.db.vault_not_open" (zh-CN).
inline constexpr char kVaultNotOpenText[] = "尚未打开资料库";

// Returned by every call on a closed Database (id "model.db.vault_not_open").
const Error& ErrVaultNotOpen();
// A lookup that found no row ("record not found").
const Error& ErrRecordNotFound();

// The zero time: the TimeValue{} a record holds when a time was never set.
// It is written as "0001-01-01 00:00:00+00:00" and read back as TimeValue{}.
bool IsZeroTime(const TimeValue& t);

// One bound parameter. Holds text by reference when made from a std::string
// lvalue (which must outlive the call, as it does inside an argument list),
// and its own copy otherwise.
class DbArg {
 public:
  enum class Kind { kNull, kInt, kDouble, kText, kBlob };

  DbArg(std::nullptr_t) : kind_(Kind::kNull) {}  // NOLINT: implicit by design
  template <typename T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, char>, int> = 0>
  DbArg(T v) : kind_(Kind::kInt), i_(static_cast<int64_t>(v)) {}      // NOLINT
  DbArg(double v) : kind_(Kind::kDouble), d_(v) {}                    // NOLINT
  DbArg(const std::string& v) : kind_(Kind::kText), ref_(&v) {}       // NOLINT
  DbArg(std::string&& v) : kind_(Kind::kText), own_(std::move(v)) {}  // NOLINT
  DbArg(std::string_view v) : kind_(Kind::kText), own_(v) {}          // NOLINT
  DbArg(const char* v) : kind_(Kind::kText), own_(v ? v : "") {}      // NOLINT
  // Written in the database's local-time form (see FormatDBValue).
  DbArg(const TimeValue& t);  // NOLINT

  static DbArg Blob(std::string_view bytes);

  Kind kind() const { return kind_; }
  int64_t as_int() const { return i_; }
  double as_double() const { return d_; }
  const std::string& as_text() const { return ref_ ? *ref_ : own_; }

 private:
  Kind kind_;
  int64_t i_ = 0;
  double d_ = 0;
  const std::string* ref_ = nullptr;
  std::string own_;
};

// "2026-10-08 09:44:54.106941962+08:00": t in the process time zone, the
// text every time column holds; the zero time gives "0001-01-01 00:00:00+00:00".
std::string FormatDBValue(const TimeValue& t);
// Reads a time column: the database form, RFC 3339 and SQLite's own
// zone-less texts (see ParseDBTime). Empty text, NULL and year 1 give the
// zero time.
Result<TimeValue> ParseDBValue(std::string_view text);

struct CachedStatement;

// The current row of a query, valid only inside the row callback. Column
// numbers start at 0; a NULL or an out-of-range column reads as 0 / "".
class DbRow {
 public:
  // Made by the Database for its row callbacks.
  explicit DbRow(const CachedStatement* stmt) : stmt_(stmt) {}

  int ColumnCount() const;
  std::string ColumnName(int col) const;
  bool IsNull(int col) const;
  int64_t Int(int col) const;
  std::string Text(int col) const;
  // The same without a copy; valid only until the callback returns.
  std::string_view TextView(int col) const;
  std::string Blob(int col) const;
  // The same without a copy; valid only until the callback returns.
  std::string_view BlobView(int col) const;
  // The column read by ParseDBValue.
  Result<TimeValue> Time(int col) const;

 private:
  const CachedStatement* stmt_;
};

// Called for each row; a failed Error stops the query and is returned.
using DbRowFn = std::function<Error(const DbRow&)>;

class Database {
 public:
  // Opens (creating it and its folder, mode 0755) the database file at
  // `path`: WAL, synchronous=NORMAL, busy timeout 5000 ms, then creates or
  // extends the schema (models/schema.h). Errors carry the ids
  // "model.db.create_directory_failed", "model.db.open_failed" and
  // "model.db.migration_failed"; a SQLite without FTS5 fails the open.
  static Result<std::shared_ptr<Database>> Open(const std::string& path);

  // Opens a read-only connection to an existing database file, for a bulk
  // read beside the main connection (in WAL mode readers run while it
  // writes): no schema work, reads through a memory map of the file, and
  // no checkpoint when it closes. Errors carry "model.db.open_failed".
  static Result<std::shared_ptr<Database>> OpenReader(const std::string& path);

  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Waits for the call in progress and closes the connection. Idempotent.
  // Called from inside a call (a row callback, a transaction), it takes
  // effect when that call returns; the open transaction is rolled back.
  void Close();
  bool IsOpen() const;
  // How many transactions and savepoints have been rolled back on this
  // connection. A rollback undoes changes without firing any trigger, so a
  // cache of table contents that triggers keep in step compares this too.
  uint64_t RollbackCount() const;
  // Whether a Read on this thread runs on the main connection: on a handle
  // of OpenReader, or where this thread holds it (inside a transaction, a
  // Hold or a row callback of Query). It then sees this thread's writes,
  // which may still be rolled back, and ReadTogether takes no snapshot.
  bool ReadsOnMainConnection() const;
  const std::string& path() const;

  // Runs one statement to its end; returns the number of rows it changed.
  Result<int64_t> Exec(std::string_view sql, std::initializer_list<DbArg> args = {});
  Result<int64_t> Exec(std::string_view sql, std::span<const DbArg> args);

  // Runs a query and calls on_row for each row. on_row may call this
  // Database again (same thread), but must not wait for another thread
  // that does.
  Error Query(std::string_view sql, std::initializer_list<DbArg> args, const DbRowFn& on_row);
  Error Query(std::string_view sql, std::span<const DbArg> args, const DbRowFn& on_row);
  // Whether the query gives a row at all (a "SELECT 1 ... LIMIT 1").
  Result<bool> HasRow(std::string_view sql, std::initializer_list<DbArg> args = {});
  // The first column of every row, as ids (a "SELECT id ...").
  Result<std::vector<uint64_t>> QueryIDs(std::string_view sql, std::initializer_list<DbArg> args = {});

  // Runs a query that only reads on a read connection: it sees what was
  // committed when it started, and neither waits for nor holds up the main
  // connection or another reader. On a thread that holds the main
  // connection (inside a transaction, a Hold or a row callback of Query) it
  // runs there instead, and so sees that thread's own writes; inside a row
  // callback of Read, a nested Read uses the same read connection. The
  // statement must not write, nor use what lives on the main connection
  // alone (temporary tables, connection settings). With `ctx`, the query
  // stops soon after ctx ends and the call returns ctx's error.
  Error Read(std::string_view sql, std::initializer_list<DbArg> args, const DbRowFn& on_row,
             const Context* ctx = nullptr);
  Error Read(std::string_view sql, std::span<const DbArg> args, const DbRowFn& on_row, const Context* ctx = nullptr);

  // Runs fn with its Reads (those of this thread) in one read transaction:
  // they all see what was committed when the first one began, and pay for
  // starting a transaction once. Where Read would run on the main
  // connection, or inside another ReadTogether, fn just runs.
  Error ReadTogether(const std::function<Error()>& fn);

  // Runs fn in a transaction (BEGIN IMMEDIATE ... COMMIT): committed when fn
  // returns ok, rolled back otherwise (fn's error is returned). The calls fn
  // makes on this Database, on the same thread, run inside the transaction;
  // other threads wait for it to end. Nested calls use savepoints, so an
  // inner failure undoes only the inner part.
  Error WithTransaction(const std::function<Error()>& fn);
  // True while another thread waits to run a call on the write connection:
  // a long run of transactions (a bulk load) commits early and lets it in.
  bool OthersWaiting() const;

  // Runs fn while holding this connection: no statement or transaction of
  // another thread runs on it until fn returns. Readers on other
  // connections that start their snapshots inside fn all see the same
  // committed state.
  Error Hold(const std::function<Error()>& fn);

 private:
  struct Impl;
  explicit Database(std::unique_ptr<Impl> impl);
  Error Run(std::string_view sql, std::span<const DbArg> args, const DbRowFn* on_row, int64_t* changes,
            bool even_if_closed, const Context* ctx = nullptr);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qel

#endif  // QEL_MODELS_DB_H_
