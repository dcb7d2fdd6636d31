#include "models/fts_tokenizer.h"

#include <new>
#include <vector>

#include "common/utf8.h"

namespace qel {

namespace {

// The instance made by xCreate: the unicode61 instance that takes the text
// between Han runs.
struct QelTokenizer {
  fts5_tokenizer inner_api;
  Fts5Tokenizer* inner = nullptr;
};

using TokenFn = int (*)(void*, int, const char*, int, int, int);

// Hands unicode61's tokens on with offsets into the whole text.
struct Shift {
  void* ctx;
  TokenFn token;
  int offset;
};

int ShiftedToken(void* p, int flags, const char* tok, int n, int start, int end) {
  auto* s = static_cast<Shift*>(p);
  return s->token(s->ctx, flags, tok, n, start + s->offset, end + s->offset);
}

int CreateTokenizer(void* ctx, const char** args, int nargs, Fts5Tokenizer** out) {
  auto* api = static_cast<fts5_api*>(ctx);
  void* user = nullptr;
  fts5_tokenizer inner_api{};
  if (int rc = api->xFindTokenizer(api, "unicode61", &user, &inner_api); rc != SQLITE_OK) return rc;
  auto* t = new (std::nothrow) QelTokenizer;
  if (t == nullptr) return SQLITE_NOMEM;
  t->inner_api = inner_api;
  if (int rc = inner_api.xCreate(user, args, nargs, &t->inner); rc != SQLITE_OK) {
    delete t;
    return rc;
  }
  *out = reinterpret_cast<Fts5Tokenizer*>(t);
  return SQLITE_OK;
}

void DeleteTokenizer(Fts5Tokenizer* p) {
  auto* t = reinterpret_cast<QelTokenizer*>(p);
  if (t == nullptr) return;
  if (t->inner != nullptr) t->inner_api.xDelete(t->inner);
  delete t;
}

// A Han code point at text[i], with its length; 0 when there is none.
int HanAt(const char* text, int n, int i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  if (lead < 0xE3) return 0;  // below U+3400
  size_t len = 0;
  const char32_t r = utf8::DecodeRune(std::string_view(text + i, static_cast<size_t>(n - i)), &len);
  return len > 1 && utf8::IsHan(r) ? static_cast<int>(len) : 0;
}

// The tokens of one Han run; starts[k] is where character k begins,
// starts.back() where the run ends.
int TokenizeHan(void* ctx, bool query, const std::vector<int>& starts, const char* text, TokenFn token) {
  const int m = static_cast<int>(starts.size()) - 1;
  auto emit = [&](int from, int to, int flags) {
    return token(ctx, flags, text + starts[from], starts[to] - starts[from], starts[from], starts[to]);
  };
  for (int k = 0; k < m; ++k) {
    int rc = SQLITE_OK;
    if (query) {
      rc = k + 1 < m ? emit(k, k + 2, 0) : emit(k, k + 1, 0);
    } else {
      rc = emit(k, k + 1, 0);
      if (rc == SQLITE_OK && k + 1 < m) rc = emit(k, k + 2, FTS5_TOKEN_COLOCATED);
    }
    if (rc != SQLITE_OK) return rc;
  }
  return SQLITE_OK;
}

int Tokenize(Fts5Tokenizer* p, void* ctx, int flags, const char* text, int n, TokenFn token) {
  auto* t = reinterpret_cast<QelTokenizer*>(p);
  const bool query = (flags & FTS5_TOKENIZE_QUERY) != 0;
  auto other = [&](int from, int to) {
    if (to <= from) return SQLITE_OK;
    Shift shift{ctx, token, from};
    return t->inner_api.xTokenize(t->inner, &shift, flags, text + from, to - from, ShiftedToken);
  };
  std::vector<int> starts;
  int plain = 0;  // start of the text not yet handed on
  int i = 0;
  while (i < n) {
    int len = HanAt(text, n, i);
    if (len == 0) {
      ++i;
      continue;
    }
    if (int rc = other(plain, i); rc != SQLITE_OK) return rc;
    starts.clear();
    while (len > 0) {
      starts.push_back(i);
      i += len;
      len = i < n ? HanAt(text, n, i) : 0;
    }
    starts.push_back(i);
    if (int rc = TokenizeHan(ctx, query, starts, text, token); rc != SQLITE_OK) return rc;
    plain = i;
  }
  return other(plain, n);
}

fts5_api* Fts5Api(sqlite3* db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &stmt, nullptr) != SQLITE_OK) return nullptr;
  sqlite3_bind_pointer(stmt, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
  sqlite3_step(stmt);
  sqlite3_finalize(stmt);
  return api;
}

}  // namespace

Error RegisterFtsTokenizer(sqlite3* db) {
  fts5_api* api = Fts5Api(db);
  if (api == nullptr) return Error::New("FTS5 is not available");
  fts5_tokenizer methods{CreateTokenizer, DeleteTokenizer, Tokenize};
  if (int rc = api->xCreateTokenizer(api, kFtsTokenizerName, api, &methods, nullptr); rc != SQLITE_OK) {
    return Errorf("register tokenizer %s: %s", kFtsTokenizerName, sqlite3_errstr(rc));
  }
  return Error();
}

}  // namespace qel
