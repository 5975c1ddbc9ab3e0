/*
 * Owns SQLite statements and connections and reports failures as result codes. A statement is
 * bound in parameter order, stepped and then reset; the position of the next parameter is counted
 * here, so a second round of binding needs Reset first.
 */
#include "web/history/sqlite.h"

namespace history::sql {

Stmt::Stmt(sqlite3* db, const char* sql) {
  if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &s_, nullptr) != SQLITE_OK) {
    sqlite3_finalize(s_);
    // A null statement makes Ok false and Step return SQLITE_MISUSE.
    s_ = nullptr;
  }
}

Stmt::~Stmt() { sqlite3_finalize(s_); }

Stmt& Stmt::operator=(Stmt&& o) noexcept {
  if (this != &o) {
    sqlite3_finalize(s_);
    s_ = o.s_;
    next_ = o.next_;
    o.s_ = nullptr;
  }
  return *this;
}

Stmt& Stmt::Bind(int64_t v) {
  sqlite3_bind_int64(s_, next_++, v);
  return *this;
}
Stmt& Stmt::Bind(double v) {
  sqlite3_bind_double(s_, next_++, v);
  return *this;
}
Stmt& Stmt::Bind(std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so `text` need not outlive this call.
  sqlite3_bind_text(s_, next_++, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  return *this;
}
Stmt& Stmt::BindBlob(std::string_view blob) {
  sqlite3_bind_blob(s_, next_++, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
  return *this;
}
Stmt& Stmt::BindNull() {
  sqlite3_bind_null(s_, next_++);
  return *this;
}

int Stmt::Step() { return s_ ? sqlite3_step(s_) : SQLITE_MISUSE; }

int Stmt::Run() {
  const int rc = Step();
  Reset();
  return rc == SQLITE_ROW ? SQLITE_DONE : rc;
}

void Stmt::Reset() {
  if (!s_) return;
  sqlite3_reset(s_);
  // sqlite3_reset keeps the bound values; without this a parameter left unbound would reuse the
  // last one.
  sqlite3_clear_bindings(s_);
  next_ = 1;
}

std::string Stmt::Text(int col) const {
  const auto* p = sqlite3_column_text(s_, col);
  return p ? std::string(reinterpret_cast<const char*>(p),
                         static_cast<size_t>(sqlite3_column_bytes(s_, col)))
           : std::string();
}

std::string_view Stmt::Blob(int col) const {
  const void* p = sqlite3_column_blob(s_, col);
  // The view points into SQLite's memory and ends with the next Step, Reset or destruction of the
  // statement.
  return p ? std::string_view(static_cast<const char*>(p),
                              static_cast<size_t>(sqlite3_column_bytes(s_, col)))
           : std::string_view();
}

int Db::Open(const std::string& path, bool readOnly) {
  Close();
  const int flags = (readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) |
                    SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open can still hand out a connection, which has to be closed.
    Close();
    return rc;
  }
  sqlite3_extended_result_codes(db_, 1);
  sqlite3_busy_timeout(db_, 2000);
  return SQLITE_OK;
}

void Db::Close() {
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
}

int Db::Exec(const char* sql) {
  return db_ ? sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) : SQLITE_MISUSE;
}

}  // namespace history::sql
