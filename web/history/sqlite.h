#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>

// A thin hold on SQLite: a connection and its prepared statements that close themselves.
// Every value reaches a statement as a bound parameter, never inside the SQL text.
namespace history::sql {

class Stmt {
 public:
  Stmt() = default;
  Stmt(sqlite3* db, const char* sql);
  ~Stmt();
  Stmt(Stmt&& o) noexcept : s_(o.s_) { o.s_ = nullptr; }
  Stmt& operator=(Stmt&& o) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  bool Ok() const { return s_ != nullptr; }
  // Binds parameters 1, 2, ... in order after Reset().
  Stmt& Bind(int64_t v);
  Stmt& Bind(double v);
  Stmt& Bind(std::string_view text);
  Stmt& BindBlob(std::string_view blob);
  Stmt& BindNull();
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int Step();
  // Runs a statement that returns no rows: SQLITE_DONE or an error code.
  int Run();
  void Reset();

  int64_t Int(int col) const { return sqlite3_column_int64(s_, col); }
  double Real(int col) const { return sqlite3_column_double(s_, col); }
  bool Null(int col) const { return sqlite3_column_type(s_, col) == SQLITE_NULL; }
  std::string Text(int col) const;
  std::string_view Blob(int col) const;

 private:
  sqlite3_stmt* s_ = nullptr;
  int next_ = 1;
};

class Db {
 public:
  Db() = default;
  ~Db() { Close(); }
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // SQLITE_OK or the error code; links are not followed.
  int Open(const std::string& path, bool readOnly);
  void Close();
  sqlite3* Handle() const { return db_; }
  // Runs SQL without parameters (schema, pragmas, transactions).
  int Exec(const char* sql);
  std::string Error() const { return db_ ? sqlite3_errmsg(db_) : "no database"; }

 private:
  sqlite3* db_ = nullptr;
};

// The primary code of an extended result code.
inline int Primary(int rc) { return rc & 0xFF; }
// A file SQLite cannot read as a database, or whose pages are broken.
inline bool Damaged(int rc) {
  return Primary(rc) == SQLITE_CORRUPT || Primary(rc) == SQLITE_NOTADB;
}
// The disk (or the file's allowed size) is full.
inline bool Full(int rc) {
  return Primary(rc) == SQLITE_FULL || rc == SQLITE_IOERR_WRITE || rc == SQLITE_IOERR_SHMSIZE;
}

}  // namespace history::sql
