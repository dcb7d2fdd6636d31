// Stream decoding: the data cut out of the file by "Length", decrypted, then
// passed through FlateDecode (with the PNG Up predictor) and ASCII85Decode.
// Decoding is streamed; every decoded stream is bounded in size.
#include <zlib.h>

#include <cstdio>
#include <cstring>

#include "pdfreader/crypt.h"
#include "pdfreader/pdf.h"

namespace qel::pdf {

namespace {

// Each PNG row is allocated at Columns + 1 bytes.
constexpr int64_t kMaxColumns = 1 << 20;

// A Source returns the number of bytes written, 0 at a regular end and -1 on failure, so this one
// reports a broken stream rather than an empty one.
Source failSource() {
  return [](char*, size_t) -> ptrdiff_t { return -1; };
}

// Lives behind a shared_ptr, so copies of the returned Source continue one zlib state instead of
// cloning it. The zeroed z lets the destructor run even if inflateInit was never reached:
// inflateEnd just returns an error for a stream without state.
struct inflater {
  z_stream z{};
  Source src;
  char in[4096];
  bool done = false;
  bool bad = false;
  ~inflater() { inflateEnd(&z); }
};

Source flateSource(Source src) {
  auto st = std::make_shared<inflater>();
  st->src = std::move(src);
  // The header is checked now, so that a bad one aborts before any byte.
  unsigned char hdr[2];
  size_t have = 0;
  while (have < 2) {
    ptrdiff_t got = st->src(reinterpret_cast<char*>(hdr) + have, 2 - have);
    if (got <= 0) break;
    have += static_cast<size_t>(got);
  }
  if (have < 2) Raise("zlib: unexpected EOF");
  // Compression method 8 is deflate, the high nibble is the window size (7 at most), and the two
  // bytes as one big-endian number must divide by 31: 0x78 0x9C is 30876 = 31 * 996. Bit 0x20
  // announces a preset dictionary, which is refused because there is none to supply.
  if ((hdr[0] & 0x0F) != 8 || (hdr[0] >> 4) > 7 || ((hdr[0] << 8) | hdr[1]) % 31 != 0 || (hdr[1] & 0x20)) {
    Raise("zlib: invalid header");
  }
  if (inflateInit(&st->z) != Z_OK) Raise("zlib: cannot initialise");
  // inflateInit expects the zlib header itself, so the two bytes taken for the check go back in
  // front of the data.
  std::memcpy(st->in, hdr, 2);
  st->z.next_in = reinterpret_cast<Bytef*>(st->in);
  st->z.avail_in = 2;
  return [st](char* buf, size_t n) -> ptrdiff_t {
    if (st->done || st->bad) return st->bad ? -1 : 0;
    st->z.next_out = reinterpret_cast<Bytef*>(buf);
    st->z.avail_out = static_cast<uInt>(n);
    // The loop ends as soon as one byte has come out; a short read is a normal result, and the
    // caller asks again.
    while (st->z.avail_out == n) {
      if (st->z.avail_in == 0) {
        ptrdiff_t got = st->src(st->in, sizeof st->in);
        if (got <= 0) {
          st->bad = true;  // truncated data
          break;
        }
        st->z.next_in = reinterpret_cast<Bytef*>(st->in);
        st->z.avail_in = static_cast<uInt>(got);
      }
      int rc = inflate(&st->z, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        st->done = true;
        break;
      }
      // Z_BUF_ERROR only means that no progress was possible with the present input, so the loop
      // goes round and fetches more.
      if (rc != Z_OK && rc != Z_BUF_ERROR) {
        st->bad = true;
        break;
      }
    }
    size_t out = n - st->z.avail_out;
    // Bytes produced before an error are delivered first; the flag then makes the following call
    // return -1.
    if (out > 0) return static_cast<ptrdiff_t>(out);
    return st->bad ? -1 : 0;
  };
}

// A row is one type byte and then `columns` data bytes, each stored as the difference from the
// byte above it. hist keeps the last decoded row and starts as zeros, so the first row decodes to
// itself. With 3 columns, the rows 2 1 2 3 and 2 1 1 1 give 1 2 3 and then 2 3 4.
Source pngUpSource(Source src, int64_t columns) {
  struct pngUpReader {
    Source r;
    std::string hist, tmp;
    size_t pend = 0;  // delivered from hist[hist.size() - pend]
    bool failed = false;
  };
  auto st = std::make_shared<pngUpReader>();
  st->r = std::move(src);
  st->hist.assign(static_cast<size_t>(columns) + 1, '\0');
  st->tmp.assign(static_cast<size_t>(columns) + 1, '\0');
  return [st](char* buf, size_t n) -> ptrdiff_t {
    size_t done = 0;
    while (done < n) {
      if (st->pend > 0) {
        size_t k = std::min(n - done, st->pend);
        std::memcpy(buf + done, st->hist.data() + (st->hist.size() - st->pend), k);
        st->pend -= k;
        done += k;
        continue;
      }
      if (st->failed) break;
      size_t have = 0;
      while (have < st->tmp.size()) {
        ptrdiff_t got = st->r(st->tmp.data() + have, st->tmp.size() - have);
        if (got <= 0) break;
        have += static_cast<size_t>(got);
      }
      // Only row type 2 (Up) is decoded. A row cut short is dropped whole, since hist is not
      // touched before the row is complete.
      if (have < st->tmp.size() || st->tmp[0] != 2) {
        st->failed = true;
        break;
      }
      for (size_t i = 0; i < st->tmp.size(); ++i) {
        st->hist[i] =
            static_cast<char>(static_cast<unsigned char>(st->hist[i]) + static_cast<unsigned char>(st->tmp[i]));
      }
      // The type byte was summed into hist[0] along with the data; leaving it out of the pending
      // count keeps it from the output.
      st->pend = st->hist.size() - 1;
    }
    if (done > 0) return static_cast<ptrdiff_t>(done);
    return st->failed ? -1 : 0;
  };
}

Source ascii85Source(Source src) {
  struct decoder {
    Source r;
    char in[4096];
    size_t inLen = 0, inPos = 0;
    bool end = false;  // "~>" seen or the source ended
    bool bad = false;
    uint32_t group[5];
    int n = 0;
    char out[4];
    int outLen = 0, outPos = 0;
  };
  auto st = std::make_shared<decoder>();
  st->r = std::move(src);
  // Makes sure a byte is in `in`; false (and the end) when the source ends.
  auto fill = [](decoder& d) {
    if (d.inPos < d.inLen) return true;
    ptrdiff_t got = d.r(d.in, sizeof d.in);
    if (got <= 0) {
      d.end = true;
      return false;
    }
    d.inLen = static_cast<size_t>(got);
    d.inPos = 0;
    return true;
  };
  auto nextChar = [fill](decoder& d) -> int {
    for (;;) {
      if (d.end || !fill(d)) return -1;
      int c = static_cast<unsigned char>(d.in[d.inPos++]);
      if (c == '~') {
        // "~>" ends the data; a lone "~" is dropped like other bytes.
        if (!fill(d)) return -1;
        // The byte after "~" is only looked at, not consumed, so if it is not ">" the next turn
        // treats it as ordinary input.
        if (d.in[d.inPos] == '>') {
          d.end = true;
          return -1;
        }
        continue;
      }
      if ((c >= '!' && c <= 'u') || c == 'z') return c;
    }
  };
  return [st, nextChar](char* buf, size_t n) -> ptrdiff_t {
    decoder& d = *st;
    size_t done = 0;
    while (done < n) {
      if (d.outPos < d.outLen) {
        buf[done++] = d.out[d.outPos++];
        continue;
      }
      if (d.bad) break;
      int c = nextChar(d);
      if (c < 0) {
        if (d.n == 0) break;
        if (d.n == 1) {
          d.bad = true;
          break;
        }
        int k = d.n;
        // A final group of k characters carries k - 1 bytes, and the missing digits are filled
        // with the highest one, 84, to make up for the encoder's truncation. Digits 24 and 63 give
        // 1292118999, whose top byte is 77; filled with zeros they would give 76. A single
        // leftover character cannot hold a byte and is an error.
        for (int i = d.n; i < 5; ++i) d.group[i] = 84;
        uint64_t v = 0;
        for (int i = 0; i < 5; ++i) v = v * 85 + d.group[i];
        for (int i = 0; i < 4; ++i) d.out[i] = static_cast<char>((v >> (24 - 8 * i)) & 0xFF);
        d.outLen = k - 1;
        d.outPos = 0;
        d.n = 0;
        continue;
      }
      // "z" stands for four zero bytes and is valid only between groups.
      if (c == 'z') {
        if (d.n != 0) {
          d.bad = true;
          break;
        }
        std::memset(d.out, 0, 4);
        d.outLen = 4;
        d.outPos = 0;
        continue;
      }
      d.group[d.n++] = static_cast<uint32_t>(c - '!');
      if (d.n == 5) {
        uint64_t v = 0;
        for (int i = 0; i < 5; ++i) v = v * 85 + d.group[i];
        // Five digits reach 85^5 - 1 = 4437053124, more than 32 bits hold, hence the 64-bit sum
        // and this check.
        if (v > 0xFFFFFFFFull) {
          d.bad = true;
          break;
        }
        for (int i = 0; i < 4; ++i) d.out[i] = static_cast<char>((v >> (24 - 8 * i)) & 0xFF);
        d.outLen = 4;
        d.outPos = 0;
        d.n = 0;
      }
    }
    if (done > 0) return static_cast<ptrdiff_t>(done);
    return d.bad ? -1 : 0;
  };
}

Source applyFilter(Source src, const std::string& filter, const Value& param) {
  if (filter == "FlateDecode") {
    Source z = flateSource(std::move(src));
    Value pred = param.Key("Predictor");
    if (pred.IsNull()) return z;
    int64_t columns = param.Key("Columns").Int64();
    if (pred.Kind() == Integer && pred.Int64() == 1) return z;  // no prediction
    // Predictor 12 is PNG Up. The column count is checked here because pngUpSource allocates two
    // rows of that size without a check of its own.
    if (pred.Kind() != Integer || pred.Int64() != 12 || columns < 0 || columns > kMaxColumns) {
      Raise("unsupported predictor " + pred.String() + " with " + std::to_string(columns) + " columns");
    }
    return pngUpSource(std::move(z), columns);
  }
  if (filter == "ASCII85Decode") {
    if (param.Kind() == Dict) Raise("not expected DecodeParms for ascii85");
    return ascii85Source(std::move(src));
  }
  Raise("unknown filter " + filter);
}

// Stops a decoded stream at kMaxDecodedStream bytes, and every stream of
// the file once the file's budget is spent.
Source capped(Source src, const Reader* r) {
  // The count is shared so that copies of the Source draw on one limit. Reaching a limit gives -1,
  // not 0, so cut-off data does not look complete.
  auto total = std::make_shared<int64_t>(0);
  return [src = std::move(src), total, r](char* buf, size_t n) -> ptrdiff_t {
    if (*total >= kMaxDecodedStream) return -1;
    n = std::min<size_t>(n, static_cast<size_t>(kMaxDecodedStream - *total));
    if (r) {
      const int64_t left = r->decodedBudget.load(std::memory_order_relaxed);
      // Load and subtraction are separate steps, so streams read in parallel can take the budget
      // below zero; hence the test is not for equality.
      if (left <= 0) return -1;
      n = std::min<size_t>(n, static_cast<size_t>(left));
    }
    ptrdiff_t got = src(buf, n);
    if (got > 0) {
      *total += got;
      if (r) r->decodedBudget.fetch_sub(got, std::memory_order_relaxed);
    }
    return got;
  };
}

}  // namespace

// Builds a chain of Sources, from file bytes through decryption and filters to the cap. Little is
// decoded until the caller pulls, though a bad zlib header or an unsupported filter already raises
// here.
Source Value::Reader() const {
  if (const auto* sp = data_.get<std::shared_ptr<stream>>()) {
    if (!r_) return failSource();
    const stream& s = **sp;
    int64_t length = Key("Length").Int64();
    // Offset and Length come from the file, so both are clamped: with an end of 100, offset 90 and
    // Length 50 give 10 bytes.
    int64_t from = std::clamp<int64_t>(s.offset, 0, r_->end);
    length = std::clamp<int64_t>(length, 0, r_->end - from);
    Source src = MemorySource(r_->f.substr(static_cast<size_t>(from), static_cast<size_t>(length)));
    // Encryption is the outermost layer of the stored bytes, so it has to come off before the
    // first filter sees them.
    if (!r_->key.empty()) src = decryptStream(r_->key, r_->useAES, s.ptr, std::move(src));
    Value filter = Key("Filter");
    Value param = Key("DecodeParms");
    switch (filter.Kind()) {
      case pdf::Null:
        break;
      case pdf::Name:
        src = applyFilter(std::move(src), filter.Name(), param);
        break;
      case pdf::Array:
        // Filters are undone in array order: for ASCII85Decode, FlateDecode the text is turned
        // into bytes first and then inflated. Parameters pair up by index; if they are not an
        // array, each filter gets an empty Value.
        for (int64_t i = 0; i < filter.Len(); ++i) {
          src = applyFilter(std::move(src), filter.Index(i).Name(),
                            param.Kind() == pdf::Array ? param.Index(i) : Value());
        }
        break;
      default:
        Raise("unsupported filter " + filter.String());
    }
    return capped(std::move(src), r_);
  }
  if (data_.get<std::shared_ptr<array>>()) {
    // The elements' sources are opened one after another, each followed by
    // one line feed. An element that is not a stream (an array included, so
    // an array that holds itself is never expanded) ends the data.
    struct joined {
      Value arr;
      int64_t next = 0;
      Source cur;
      bool lf = false;  // a line feed is owed after the current element
      bool failed = false;
    };
    auto st = std::make_shared<joined>();
    st->arr = *this;
    return capped([st](char* buf, size_t n) -> ptrdiff_t {
      for (;;) {
        if (st->failed) return -1;
        if (st->cur) {
          ptrdiff_t got = st->cur(buf, n);
          // An element's end and its failure are treated alike: the joined data goes on with the
          // line feed and the next element. The buffer must have room for at least one byte,
          // because the line feed is written without looking at n.
          if (got > 0) return got;
          st->cur = nullptr;
          st->lf = true;
        }
        if (st->lf) {
          st->lf = false;
          buf[0] = '\n';
          return 1;
        }
        if (st->next >= st->arr.Len()) return 0;
        Value el = st->arr.Index(st->next++);
        if (el.Kind() != pdf::Stream) {
          st->failed = true;
          return -1;
        }
        // Opened only when its turn comes, so a bad filter in a later element raises in the middle
        // of reading.
        st->cur = el.Reader();
      }
    }, nullptr);  // each element counts against the file's budget itself
  }
  return failSource();
}

}  // namespace qel::pdf
