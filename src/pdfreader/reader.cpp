// Opening a file: header and tail checks, the cross-reference data along its
// "Prev" chain, the trailer, and the password protocol of encrypted files.
#include <algorithm>
#include <cstring>
#include <set>

#include "pdfreader/crypt.h"
#include "pdfreader/pdf.h"

namespace qel::pdf {

namespace {

// Object numbers past this are refused: a file cannot describe more objects
// than it has bytes, and a crafted one must not make the table huge.
int64_t maxObjects(int64_t fileSize) { return std::min<int64_t>(std::max<int64_t>(fileSize, 1024), 1 << 23); }

// An offset outside the file gives an empty source, so a bad startxref or Prev value reads as end
// of data instead of making substr throw. An offset equal to the file size is allowed and is empty
// too.
Source fileSource(std::string_view f, int64_t from) {
  if (from < 0 || from > static_cast<int64_t>(f.size())) return MemorySource({});
  return MemorySource(f.substr(static_cast<size_t>(from)));
}

// Searches backwards for the last occurrence of word that has a line-end byte directly on both
// sides, and returns its index or -1. An occurrence touching either end of buf ends the search,
// because it has no neighbour to test there.
int64_t findLastLine(std::string_view buf, std::string_view word) {
  size_t limit = buf.size();
  for (;;) {
    size_t i = buf.rfind(word, limit);
    if (i == std::string_view::npos || i == 0 || i + word.size() >= buf.size()) return -1;
    char before = buf[i - 1], after = buf[i + word.size()];
    if ((before == '\r' || before == '\n') && (after == '\r' || after == '\n')) return static_cast<int64_t>(i);
    if (i == 0) return -1;
    // Moves the next search to start before this hit. Without the step back, rfind would return
    // the same index forever.
    limit = i - 1;
  }
}

// Big-endian: the bytes 01 02 give 258. A width of 0 gives 0, and the caller keeps n at 8 or less
// so the value fits in 64 bits.
uint64_t decodeInt(const unsigned char* b, int64_t n) {
  uint64_t v = 0;
  for (int64_t i = 0; i < n; ++i) v = v << 8 | b[i];
  return v;
}

// What the cross-reference sections yield before it is moved into the Reader. The trailer is the
// newest section's; trailerptr stays zero for a classic table, whose trailer is not a numbered
// object.
struct opened {
  std::vector<xref> table;
  std::shared_ptr<dict> trailer;
  objptr trailerptr;
};

// Null when the key is absent or its value is anything but a direct integer. A reference is not
// followed, since the table needed to resolve it is still being built.
const int64_t* intOf(const dict& d, std::string_view k) {
  const object* o = d.find(k);
  return o ? o->get<int64_t>() : nullptr;
}

bool isName(const object* o, std::string_view n) {
  const name* nm = o ? o->get<name>() : nullptr;
  return nm && nm->s == n;
}

// Makes room for entry x. The range check comes before the resize, so a huge object number costs
// no memory: with a 2000-byte file the numbers 0 to 1999 pass and 2000 is an error.
Error growTable(std::vector<xref>& table, int64_t x, int64_t limit) {
  if (x < 0 || x >= limit) return Errorf("object number %d out of range", x);
  if (static_cast<int64_t>(table.size()) <= x) table.resize(static_cast<size_t>(x) + 1);
  return Error();
}

// Reads subsections, each a start number and a count followed by that many rows of three tokens,
// until the "trailer" keyword. The keyword is consumed, so the caller's next readObject returns
// the trailer dictionary. Data that ends early gives a token of the wrong type and so an error,
// which also stops a count larger than the rows present.
Error readXrefTableData(buffer& b, std::vector<xref>& table, int64_t limit) {
  for (;;) {
    object tok = b.readToken();
    if (tok.IsKeyword("trailer")) return Error();
    const int64_t* start = tok.get<int64_t>();
    object tok2 = b.readToken();
    const int64_t* n = tok2.get<int64_t>();
    if (!start || !n || *start < 0 || *n < 0) return Error::New("malformed xref table");
    for (int64_t i = 0; i < *n; ++i) {
      object off = b.readToken(), gen = b.readToken(), alloc = b.readToken();
      const int64_t* o = off.get<int64_t>();
      const int64_t* g = gen.get<int64_t>();
      const keyword* a = alloc.get<keyword>();
      if (!o || !g || !a || (a->s != "f" && a->s != "n")) return Error::New("malformed xref table");
      int64_t x = *start + i;
      if (Error e = growTable(table, x, limit)) return Error::New("malformed xref table");
      // Sections are read newest first, so an entry that already has an offset is kept and the
      // older one is ignored.
      if (a->s == "n" && table[x].offset == 0) {
        table[x].ptr = objptr{static_cast<uint32_t>(x), static_cast<uint16_t>(*g)};
        table[x].offset = *o;
      }
    }
  }
}

// Reads the earlier sections a trailer's /Prev chain leads to, newest
// first: `section` reads the one its buffer starts at and returns the
// dictionary whose /Prev goes on. A chain that comes back to a section
// already read ends there.
template <typename Section>
Error followPrevChain(const Reader& r, std::shared_ptr<dict> cur, const Section& section) {
  // Holds the offsets reached through Prev, not the one the walk started from. With sections 900
  // -> 500 -> 900, the section at 900 is read a second time and the walk stops when 500 comes up
  // again.
  std::set<int64_t> seen;
  while (const object* prev = cur->find("Prev")) {
    const int64_t* off = prev->get<int64_t>();
    if (!off) return Errorf("malformed PDF: xref Prev is not integer: %v", objectString(*prev));
    if (!seen.insert(*off).second) break;
    // The second argument makes the buffer count positions from the start of the file, not of this
    // region.
    buffer pb(fileSource(r.f, *off), *off);
    Result<std::shared_ptr<dict>> next = section(pb);
    if (!next.ok()) return next.error();
    // This may free the previous dictionary, which prev and off point into, so neither may be used
    // after it.
    cur = *next;
  }
  return Error();
}

// Expects the "xref" keyword to be consumed already. Older sections add entries to the same table,
// but out.trailer stays the newest dictionary, and Size is taken from that one.
Result<opened> readXrefTable(const Reader& r, buffer& b) {
  int64_t limit = maxObjects(r.end);
  opened out;
  if (Error e = readXrefTableData(b, out.table, limit)) return Errorf("malformed PDF: %v", e.message());
  object t = b.readObject();
  if (failed(t)) return Error::New(t.get<failure>()->text);
  const auto* tr = t.get<std::shared_ptr<dict>>();
  if (!tr) return Error::New("malformed PDF: xref table not followed by trailer dictionary");
  out.trailer = *tr;
  Error chain = followPrevChain(r, out.trailer, [&](buffer& pb) -> Result<std::shared_ptr<dict>> {
    if (!pb.readToken().IsKeyword("xref")) return Error::New("malformed PDF: xref Prev does not point to xref");
    if (Error e = readXrefTableData(pb, out.table, limit)) return Errorf("malformed PDF: %v", e.message());
    object pt = pb.readObject();
    if (failed(pt)) return Error::New(pt.get<failure>()->text);
    const auto* ptd = pt.get<std::shared_ptr<dict>>();
    if (!ptd) return Error::New("malformed PDF: xref Prev table not followed by trailer dictionary");
    return *ptd;
  });
  if (chain) return chain;
  const int64_t* size = intOf(*out.trailer, "Size");
  if (!size || *size < 0) return Error::New("malformed PDF: trailer missing /Size entry");
  // Entries numbered Size or higher are dropped: with Size 5 and 8 entries read, objects 5 to 7
  // go. A larger Size does not extend the table.
  if (*size < static_cast<int64_t>(out.table.size())) out.table.resize(static_cast<size_t>(*size));
  return out;
}

// Decodes the rows of one cross-reference stream into table, leaving filled entries alone. Here
// size is only the default row count, used when the header has no Index array. Reading the stream
// may raise Abort, which NewReaderEncrypted turns into an error.
Error readXrefStreamData(const Reader& r, const std::shared_ptr<stream>& strm, std::vector<xref>& table, int64_t size) {
  const dict& hdr = *strm->hdr;
  int64_t limit = maxObjects(r.end);
  std::vector<int64_t> index;
  const object* idx = hdr.find("Index");
  const auto* idxArr = idx ? idx->get<std::shared_ptr<array>>() : nullptr;
  if (!idxArr) {
    // One implied pair: rows for the objects 0 to size - 1. An explicit Index of [0 1 20 3]
    // instead describes object 0 and then 20, 21 and 22.
    index = {0, size};
  } else {
    if ((*idxArr)->size() % 2 == 1) return Errorf("invalid Index array %v", objectString(*idx));
    for (size_t i = 0; i < (*idxArr)->size(); i += 2) {
      const object& a = (**idxArr)[i];
      const object& c = (**idxArr)[i + 1];
      const int64_t* ai = a.get<int64_t>();
      const int64_t* ci = c.get<int64_t>();
      if (!ai || !ci || *ai < 0 || *ci < 0) {
        return Errorf("malformed Index pair %v %v %T %T", objectString(a), objectString(c), kindName(a), kindName(c));
      }
      index.push_back(*ai);
      index.push_back(*ci);
    }
  }
  const object* wo = hdr.find("W");
  const auto* wArr = wo ? wo->get<std::shared_ptr<array>>() : nullptr;
  if (!wArr) return Error::New("xref stream missing W array");
  std::vector<int64_t> w;
  for (const object& e : **wArr) {
    const int64_t* x = e.get<int64_t>();
    // Eight bytes is the most decodeInt can hold in its 64-bit result.
    if (!x || *x < 0 || *x > 8) return Errorf("invalid W array %v", objectString(*wo));
    w.push_back(*x);
  }
  // The first three columns are used. Further ones only widen the row, so that the next row starts
  // at the right byte.
  if (w.size() < 3 || w.size() > 32) return Errorf("invalid W array %v", objectString(*wo));
  int64_t rowWidth = 0;
  for (int64_t x : w) rowWidth += x;
  // The decoded stream data. The reader's key is still empty at this stage, as initEncrypt runs
  // only after all sections are read.
  Source src = Value(&r, {}, object{strm}).Reader();
  std::vector<unsigned char> row(static_cast<size_t>(rowWidth));
  for (size_t i = 0; i < index.size(); i += 2) {
    int64_t start = index[i], count = index[i + 1];
    for (int64_t k = 0; k < count; ++k) {
      size_t have = 0;
      // A source may return fewer bytes than asked for, so a row is gathered over several reads.
      // Only a row still incomplete at the end of the data is an error.
      while (have < row.size()) {
        ptrdiff_t got = src(reinterpret_cast<char*>(row.data()) + have, row.size() - have);
        if (got <= 0) break;
        have += static_cast<size_t>(got);
      }
      if (have < row.size()) return Error::New("error reading xref stream: unexpected EOF");
      const unsigned char* p = row.data();
      // A type column of width 0 means type 1. With W [1 2 1], the row 01 00 11 00 gives type 1,
      // offset 17 and generation 0.
      uint64_t v1 = w[0] == 0 ? 1 : decodeInt(p, w[0]);
      uint64_t v2 = decodeInt(p + w[0], w[1]);
      uint64_t v3 = decodeInt(p + w[0] + w[1], w[2]);
      int64_t x = start + k;
      if (Error e = growTable(table, x, limit)) return e;
      xref& ent = table[static_cast<size_t>(x)];
      // A newer section has already set this entry. The row's bytes are consumed by now, so
      // skipping it keeps the following rows aligned.
      if (ent.ptr != objptr{}) continue;
      switch (v1) {
        case 0:
          // A free object. The non-zero generation makes the entry differ from an empty one, so an
          // older section cannot fill it again.
          ent.ptr = objptr{0, 65535};
          break;
        case 1:
          ent.ptr = objptr{static_cast<uint32_t>(x), static_cast<uint16_t>(v3)};
          // Clearing the top bit keeps the offset from turning negative when it is stored as a
          // signed number.
          ent.offset = static_cast<int64_t>(v2 & 0x7FFFFFFFFFFFFFFFull);
          break;
        case 2:
          // An object inside an object stream: v2 is the number of that stream, and offset holds
          // the object's index in it, not a file position.
          ent.ptr = objptr{static_cast<uint32_t>(x), 0};
          ent.inStream = true;
          ent.stream = objptr{static_cast<uint32_t>(v2), 0};
          ent.offset = static_cast<int64_t>(v3 & 0x7FFFFFFFFFFFFFFFull);
          break;
        // The entry stays empty, so an older section may still supply this object.
        default: {
          static const char* hex = "0123456789abcdef";
          std::string h;
          for (unsigned char c : row) {
            h += hex[c >> 4];
            h += hex[c & 15];
          }
          r.Warn(
              Sprintf("cross-reference stream: row of object %d has the unknown type %d (%s), passed over", x, v1, h));
        }
      }
    }
  }
  return Error();
}

// Reads the numbered stream object at the buffer's position. Its header dictionary doubles as the
// trailer, which is why trailer and trailerptr come from the stream itself.
Result<opened> readXrefStream(const Reader& r, buffer& b) {
  object o = b.readObject();
  if (failed(o)) return Error::New(o.get<failure>()->text);
  const auto* def = o.get<std::shared_ptr<objdef>>();
  const auto* strm = def ? (*def)->obj.get<std::shared_ptr<stream>>() : nullptr;
  if (!strm) return Errorf("malformed PDF: cross-reference table not found: %v", objectString(o));
  const dict& hdr = *(*strm)->hdr;
  if (!isName(hdr.find("Type"), "XRef")) return Error::New("malformed PDF: xref stream does not have type XRef");
  const int64_t* size = intOf(hdr, "Size");
  if (!size || *size < 0) return Error::New("malformed PDF: xref stream missing Size");
  // Checked before the resize below, because Size comes straight from the file and would otherwise
  // decide how much memory is taken.
  if (*size > maxObjects(r.end)) return Errorf("malformed PDF: xref stream Size %d too large", *size);
  opened out;
  out.table.resize(static_cast<size_t>(*size));
  if (Error e = readXrefStreamData(r, *strm, out.table, *size)) return Errorf("malformed PDF: %v", e.message());
  out.trailer = (*strm)->hdr;
  out.trailerptr = (*def)->ptr;
  Error chain = followPrevChain(r, out.trailer, [&](buffer& pb) -> Result<std::shared_ptr<dict>> {
    object po = pb.readObject();
    if (failed(po)) return Error::New(po.get<failure>()->text);
    const auto* pdef = po.get<std::shared_ptr<objdef>>();
    const auto* pstrm = pdef ? (*pdef)->obj.get<std::shared_ptr<stream>>() : nullptr;
    if (!pstrm) return Errorf("malformed PDF: xref prev stream not found: %v", objectString(po));
    const dict& phdr = *(*pstrm)->hdr;
    if (!isName(phdr.find("Type"), "XRef")) {
      return Error::New("malformed PDF: xref prev stream does not have type XRef");
    }
    const int64_t* ps = intOf(phdr, "Size");
    // A missing Size counts as 0, so without an Index array that older section contributes no
    // rows.
    int64_t psize = ps ? *ps : 0;
    if (psize > *size) return Error::New("malformed PDF: xref prev stream larger than last stream");
    if (psize < 0) psize = 0;
    if (Error e = readXrefStreamData(r, *pstrm, out.table, psize)) {
      return Errorf("malformed PDF: reading xref prev stream: %v", e.message());
    }
    return (*pstrm)->hdr;
  });
  if (chain) return chain;
  return out;
}

// Tells the two forms apart by their first token: the keyword "xref" starts a table, an integer
// starts an object definition such as "12 0 obj".
Result<opened> readXref(const Reader& r, buffer& b) {
  object tok = b.readToken();
  if (tok.IsKeyword("xref")) return readXrefTable(r, b);
  if (tok.get<int64_t>()) {
    // The integer is part of the definition, so it goes back for readObject to see the whole of
    // it.
    b.unreadToken(std::move(tok));
    return readXrefStream(r, b);
  }
  return Errorf("malformed PDF: cross-reference table not found: %v", objectString(tok));
}

Error initEncrypt(Reader& r, const std::string& password);

}  // namespace

// Texts beyond the limit and repeated ones are dropped silently. It takes cacheMu_, which is not
// recursive, so it must not be called with that mutex held.
void Reader::Warn(std::string text) const {
  std::lock_guard<std::mutex> lock(cacheMu_);
  if (warnings_.size() >= kMaxWarnings || std::find(warnings_.begin(), warnings_.end(), text) != warnings_.end())
    return;
  warnings_.push_back(std::move(text));
}

std::vector<std::string> Reader::Warnings() const {
  std::lock_guard<std::mutex> lock(cacheMu_);
  return warnings_;
}

const Error& ErrInvalidPassword() {
  // One shared value, which openReader compares against to tell a wrong password from other
  // encryption faults.
  static const Error err = Error::New("encrypted PDF: invalid password");
  return err;
}

// With no callback only the empty password is tried, so a file that needs another one fails with
// ErrInvalidPassword.
Result<std::unique_ptr<Reader>> NewReader(std::string_view data) { return NewReaderEncrypted(data, nullptr); }

namespace {

Result<std::unique_ptr<Reader>> openReader(std::string_view data, const std::function<std::string()>& pw) {
  int64_t size = static_cast<int64_t>(data.size());
  char head[10] = {};
  std::memcpy(head, data.data(), std::min<size_t>(10, data.size()));
  // Accepts "%PDF-1.0" to "%PDF-1.7" followed directly by a line end. The zero-filled copy lets a
  // shorter file fail this test without reading past its data.
  if (std::memcmp(head, "%PDF-1.", 7) != 0 || head[7] < '0' || head[7] > '7' || (head[8] != '\r' && head[8] != '\n')) {
    return Error::New("not a PDF file: invalid header");
  }
  std::string tail(100, '\0');
  // A file under 100 bytes leaves the tail all zero bytes and is refused by the %%EOF test below.
  if (size >= 100) tail.assign(data.substr(data.size() - 100));
  // Only the end is trimmed, so an index into tail still counts from size - 100.
  while (!tail.empty() && (tail.back() == '\r' || tail.back() == '\n' || tail.back() == '\t' || tail.back() == ' ')) {
    tail.pop_back();
  }
  if (tail.size() < 5 || tail.compare(tail.size() - 5, 5, "%%EOF") != 0) {
    return Error::New("not a PDF file: missing %%EOF");
  }
  int64_t i = findLastLine(tail, "startxref");
  if (i < 0) return Error::New("malformed PDF file: missing final startxref");
  auto r = std::make_unique<Reader>();
  r->f = data;
  r->end = size;
  // The minimum applies up to 8 MiB of file; a 10 MiB file gets 320 MiB. It must be set before any
  // stream is decoded, and cross-reference streams are decoded during opening.
  r->decodedBudget = std::max(kMinDecodedBudget, kDecodedBudgetPerByte * size);
  // For a 1000-byte file with the keyword at index 70 of the tail, this is 970.
  int64_t at = size - 100 + i;
  buffer b(fileSource(data, at), at);
  if (!b.readToken().IsKeyword("startxref")) return Error::New("malformed PDF file: missing startxref");
  object off = b.readToken();
  const int64_t* start = off.get<int64_t>();
  if (!start) return Error::New("malformed PDF file: startxref not followed by integer");
  buffer xb(fileSource(data, *start), *start);
  Result<opened> x = readXref(*r, xb);
  if (!x.ok()) return x.error();
  // The table and trailer must be in place before initEncrypt, which looks up the Encrypt
  // dictionary through the reader.
  r->table = std::move(x->table);
  r->trailer = std::move(x->trailer);
  r->trailerptr = x->trailerptr;
  if (!r->trailer->find("Encrypt")) return r;
  Error err = initEncrypt(*r, "");
  if (!err) return r;
  // Another password helps only when the first did not match; an unsupported or malformed
  // encryption setup is returned at once.
  if (!pw || err != ErrInvalidPassword()) return err;
  // There is no limit on attempts: the loop ends when a password matches or the callback returns
  // an empty string.
  for (;;) {
    std::string next = pw();
    if (next.empty()) return ErrInvalidPassword();
    if (!initEncrypt(*r, next)) return r;
  }
}

}  // namespace

Result<std::unique_ptr<Reader>> NewReaderEncrypted(std::string_view data, std::function<std::string()> pw) {
  // Faults met while reading cross-reference streams or the encryption
  // dictionary come out as the failure of opening.
  try {
    return openReader(data, pw);
  } catch (const Abort& a) {
    return Error::New(a.what());
  }
}

namespace {

// Accepts version 4 only when strings and streams name the same crypt filter and that filter uses
// AESV2, since the reader keeps a single key and a single useAES flag for both. The entries are
// read raw, so one stored as a reference is refused. A filter name not listed in CF is refused as
// well.
bool okayV4(const Value& encrypt) {
  const object* cf = encrypt.rawKey("CF");
  const object* stmf = encrypt.rawKey("StmF");
  const object* strf = encrypt.rawKey("StrF");
  const auto* cfd = cf ? cf->get<std::shared_ptr<dict>>() : nullptr;
  const name* a = stmf ? stmf->get<name>() : nullptr;
  const name* b = strf ? strf->get<name>() : nullptr;
  if (!cfd || !a || !b || a->s != b->s) return false;
  const object* filt = (*cfd)->find(a->s);
  const auto* fd = filt ? filt->get<std::shared_ptr<dict>>() : nullptr;
  if (!fd) return false;
  const object* auth = (*fd)->find("AuthEvent");
  if (auth && !isName(auth, "DocOpen")) return false;
  const object* len = (*fd)->find("Length");
  if (len && !(len->get<int64_t>() && *len->get<int64_t>() == 16)) return false;
  return isName((*fd)->find("CFM"), "AESV2");
}

// Derives the file key from a user password and tests it against U. The key and useAES are set
// only on a match, so a failed attempt leaves both unchanged and the next password starts from the
// same state.
Error initEncrypt(Reader& r, const std::string& password) {
  Value encrypt = r.Trailer().Key("Encrypt");
  if (encrypt.Kind() != Dict) encrypt = Value();
  if (encrypt.Key("Filter").Name() != "Standard") {
    return Errorf("unsupported PDF: encryption filter %v", encrypt.Key("Filter").String());
  }
  int64_t n = encrypt.Key("Length").Int64();
  // Length is in bits. An absent one reads as 0 and means 40, that is 5 key bytes; 128 gives 16.
  if (n == 0) n = 40;
  if (n % 8 != 0 || n > 128 || n < 40) return Errorf("malformed PDF: %d-bit encryption key", n);
  int64_t V = encrypt.Key("V").Int64();
  if (V != 1 && V != 2 && (V != 4 || !okayV4(encrypt))) {
    return Errorf("unsupported PDF: encryption version V=%d; %v", V, encrypt.String());
  }
  const object* idObj = r.trailer->find("ID");
  const auto* ids = idObj ? idObj->get<std::shared_ptr<array>>() : nullptr;
  const std::string* id0 = ids && !(*ids)->empty() ? (**ids)[0].get<std::string>() : nullptr;
  if (!id0) return Error::New("malformed PDF: missing ID in trailer");
  int64_t R = encrypt.Key("R").Int64();
  if (R < 2) return Errorf("malformed PDF: encryption revision R=%d", R);
  if (R > 4) return Errorf("unsupported PDF: encryption revision R=%d", R);
  Value O = encrypt.Key("O"), U = encrypt.Key("U");
  if (O.Kind() != String || U.Kind() != String || O.RawString().size() != 32 || U.RawString().size() != 32) {
    return Error::New("malformed PDF: missing O= or U= encryption parameters");
  }
  std::string o = O.RawString(), u = U.RawString();
  // P is usually written as a negative number; the cast keeps its low 32 bits, so -4 becomes
  // FFFFFFFC.
  uint32_t p = static_cast<uint32_t>(encrypt.Key("P").Int64());

  std::string pad = password.substr(0, 32);
  // Brings the password to exactly 32 bytes: "abc" is followed by the first 29 padding bytes, and
  // an empty password is padding alone.
  pad += passwordPadding().substr(0, 32 - pad.size());
  std::string h = pad + o;
  // The lowest byte goes first, so -4 is hashed as FC FF FF FF. The order of password, O, P and ID
  // is fixed by the standard handler; any change gives a different key.
  for (int k = 0; k < 4; ++k) h += static_cast<char>((p >> (8 * k)) & 0xFF);
  h += *id0;
  std::string key = md5(h);
  size_t klen = static_cast<size_t>(n / 8);
  if (R == 2) {
    // Revision 2 has a fixed 40-bit key, whatever Length says.
    key.resize(5);
  } else {
    // Each round hashes only the first klen bytes of the previous digest, not all 16.
    for (int k = 0; k < 50; ++k) key = md5(key.substr(0, klen));
    key.resize(klen);
  }

  bool match;
  if (R == 2) {
    std::string check(passwordPadding());
    rc4(key).xorKeyStream(check.data(), check.size());
    match = check == u;
  } else {
    std::string check = md5(std::string(passwordPadding()) + *id0);
    rc4(key).xorKeyStream(check.data(), check.size());
    // Revisions 3 and 4 encrypt the digest 19 more times, each with every key byte XORed with the
    // round number.
    for (int k = 1; k <= 19; ++k) {
      std::string kk = key;
      for (char& c : kk) c = static_cast<char>(c ^ k);
      rc4(kk).xorKeyStream(check.data(), check.size());
    }
    // Only the first 16 bytes of U carry the check value here; the other 16 are filler and are not
    // compared.
    match = u.compare(0, 16, check) == 0;
  }
  if (!match) return ErrInvalidPassword();
  r.key = key;
  r.useAES = V == 4;
  return Error();
}

}  // namespace

}  // namespace qel::pdf
