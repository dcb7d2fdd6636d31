/*
 * Derives an RC4 or AES key for each PDF object from the file's key and decrypts the object's
 * strings and streams with it. Both entry points derive that key first and then branch on useAES.
 * A string is decrypted whole; a stream becomes a Source that decrypts as it is read, its cipher
 * state kept in a shared object between reads. AES data carries its initialisation vector in its
 * first 16 bytes.
 */
#include "pdfreader/crypt.h"

#include <openssl/evp.h>

#include <cstring>
#include <memory>

namespace qel::pdf {

// Key scheduling, with j wrapping at 256 through its type. An empty key leaves the identity
// permutation, as the modulo by key.size() would divide by zero.
rc4::rc4(std::string_view key) {
  for (int k = 0; k < 256; ++k) s_[k] = static_cast<uint8_t>(k);
  if (key.empty()) return;
  uint8_t j = 0;
  for (int k = 0; k < 256; ++k) {
    j = static_cast<uint8_t>(j + s_[k] + static_cast<uint8_t>(key[k % key.size()]));
    std::swap(s_[k], s_[j]);
  }
}

// Works in place. The state carries over, so data cut into several calls comes out as if passed in
// one; a new message needs a fresh rc4.
void rc4::xorKeyStream(char* data, size_t n) {
  for (size_t k = 0; k < n; ++k) {
    i_ = static_cast<uint8_t>(i_ + 1);
    j_ = static_cast<uint8_t>(j_ + s_[i_]);
    std::swap(s_[i_], s_[j_]);
    data[k] = static_cast<char>(static_cast<uint8_t>(data[k]) ^ s_[static_cast<uint8_t>(s_[i_] + s_[j_])]);
  }
}

std::string md5(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, EVP_md5(), nullptr);
  return std::string(reinterpret_cast<char*>(out), n);
}

std::string_view passwordPadding() {
  static const char pad[] =
      "\x28\xBF\x4E\x5E\x4E\x75\x8A\x41\x64\x00\x4E\x56\xFF\xFA\x01\x08"
      "\x2E\x2E\x00\xB6\xD0\x68\x3E\x80\x2F\x0C\xA9\xFE\x64\x53\x69\x7A";
  // The length is explicit because the padding itself contains zero bytes.
  return std::string_view(pad, 32);
}

// Hashes the key with the low three bytes of the object number and two of the generation, low byte
// first. The result is five bytes longer than the key but at most 16: a 5-byte key gives 10 bytes,
// a 16-byte key 16.
std::string cryptKey(std::string_view key, bool useAES, objptr ptr) {
  std::string b(key);
  b += static_cast<char>(ptr.id & 0xFF);
  b += static_cast<char>((ptr.id >> 8) & 0xFF);
  b += static_cast<char>((ptr.id >> 16) & 0xFF);
  b += static_cast<char>(ptr.gen & 0xFF);
  b += static_cast<char>(ptr.gen >> 8);
  if (useAES) b += "sAlT";
  std::string h = md5(b);
  return h.substr(0, std::min<size_t>(key.size() + 5, 16));
}

namespace {

struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

// AES-128-CBC without padding removal; `key` must be 16 bytes.
std::shared_ptr<CipherCtx> newCBC(std::string_view key, const unsigned char* iv) {
  auto c = std::make_shared<CipherCtx>();
  // The length is tested before the init call, which reads 16 key bytes without knowing the view's
  // size.
  if (!c->ctx || key.size() != 16 ||
      EVP_DecryptInit_ex(c->ctx, EVP_aes_128_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()), iv) !=
          1) {
    Raise("AES: cannot set up the cipher");
  }
  // With padding on, OpenSSL would hold back the last block of an update; both callers need every
  // block at once.
  EVP_CIPHER_CTX_set_padding(c->ctx, 0);
  return c;
}

// n must be a multiple of 16. The chaining value stays in the context, so successive calls
// continue one CBC stream.
void decryptBlocks(CipherCtx& c, const char* in, char* out, size_t n) {
  int len = 0;
  EVP_DecryptUpdate(c.ctx, reinterpret_cast<unsigned char*>(out), &len, reinterpret_cast<const unsigned char*>(in),
                    static_cast<int>(n));
}

}  // namespace

std::string decryptString(std::string_view key, bool useAES, objptr ptr, std::string_view s) {
  std::string k = cryptKey(key, useAES, ptr);
  if (!useAES) {
    std::string out(s);
    rc4(k).xorKeyStream(out.data(), out.size());
    return out;
  }
  // AESV2: the first block is the initialisation vector; the padding of the
  // last block is removed when it is well formed.
  if (s.size() < 32) return std::string();
  // Drops a trailing partial block: 50 bytes give (50 - 16) / 16 * 16 = 32. The size check above
  // makes n at least 16, so out.back() is valid.
  size_t n = (s.size() - 16) / 16 * 16;
  auto c = newCBC(k, reinterpret_cast<const unsigned char*>(s.data()));
  std::string out(n, '\0');
  decryptBlocks(*c, s.data() + 16, out.data(), n);
  unsigned pad = static_cast<unsigned char>(out.back());
  // Text ending in 03 03 03 loses three bytes; if any of them differs, the text is kept whole.
  if (pad >= 1 && pad <= 16 && pad <= out.size()) {
    bool ok = true;
    for (size_t i = out.size() - pad; i < out.size(); ++i) ok = ok && static_cast<unsigned char>(out[i]) == pad;
    if (ok) out.resize(out.size() - pad);
  }
  return out;
}

Source decryptStream(std::string_view key, bool useAES, objptr ptr, Source src) {
  std::string k = cryptKey(key, useAES, ptr);
  if (!useAES) {
    // Shared, so that copies of the lambda advance one keystream.
    auto state = std::make_shared<rc4>(k);
    return [state, src = std::move(src)](char* buf, size_t n) -> ptrdiff_t {
      ptrdiff_t got = src(buf, n);
      if (got > 0) state->xorKeyStream(buf, static_cast<size_t>(got));
      return got;
    };
  }
  // Reads exactly n bytes unless the source ends first.
  auto readFull = [](Source& s, char* buf, size_t n) {
    size_t have = 0;
    while (have < n) {
      ptrdiff_t got = s(buf + have, n - have);
      if (got <= 0) break;
      have += static_cast<size_t>(got);
    }
    return have;
  };
  // The vector is taken from src here, before src moves into the reader, so creating the Source
  // already consumes input.
  unsigned char iv[16] = {};
  readFull(src, reinterpret_cast<char*>(iv), 16);
  // Decrypts whole 16-byte blocks, up to 4096 bytes at a time; the padding
  // of the last block is left for the filters (Flate ends before it).
  struct cbcReader {
    std::shared_ptr<CipherCtx> cbc;
    Source rd;
    char buf[4096];
    char plain[4096];
    size_t len = 0, pos = 0;  // decrypted bytes in `plain`, and delivered
  };
  auto r = std::make_shared<cbcReader>();
  r->cbc = newCBC(k, iv);
  r->rd = std::move(src);
  return [r, readFull](char* out, size_t n) -> ptrdiff_t {
    if (r->pos == r->len) {
      // A source may return short counts; filling the buffer keeps a block from being split and
      // then cut off by the rounding below.
      size_t got = readFull(r->rd, r->buf, sizeof r->buf);
      got -= got % 16;  // a final partial block is a read failure
      if (got == 0) return -1;
      decryptBlocks(*r->cbc, r->buf, r->plain, got);
      r->len = got;
      r->pos = 0;
    }
    // Hands out at most what is left in plain; the next refill waits until all of it is delivered.
    size_t k = std::min(n, r->len - r->pos);
    std::memcpy(out, r->plain + r->pos, k);
    r->pos += k;
    return static_cast<ptrdiff_t>(k);
  };
}

}  // namespace qel::pdf
