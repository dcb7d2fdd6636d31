/*
 * Hashes text with SHA-256 through OpenSSL and returns 64 lower-case hexadecimal digits.
 * HashContent does it in one call on a context reused within the thread. ContentHasher takes the
 * text in pieces on a context of its own: Add in order, then Finish.
 */
#include "common/content_hash.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

namespace qel {

namespace {

// The digest is fetched once and each thread keeps one context: the one-shot
// SHA256() looks the algorithm up again on every call, which costs as much
// as hashing a kilobyte (a sync hashes hundreds of chunks).
struct Sha256Context {
  Sha256Context() : ctx(EVP_MD_CTX_new()) {}
  ~Sha256Context() { EVP_MD_CTX_free(ctx); }
  // Not copyable, because two owners would free the same context.
  Sha256Context(const Sha256Context&) = delete;
  Sha256Context& operator=(const Sha256Context&) = delete;
  EVP_MD_CTX* ctx;
};

const EVP_MD* Sha256Digest();

bool Sha256(std::string_view text, unsigned char* digest) {
  static const EVP_MD* const md = Sha256Digest();
  thread_local Sha256Context local;
  unsigned int len = 0;
  // The init call restarts the context, so nothing is left over from the thread's previous hash.
  return md != nullptr && local.ctx != nullptr && EVP_DigestInit_ex(local.ctx, md, nullptr) == 1 &&
         EVP_DigestUpdate(local.ctx, text.data(), text.size()) == 1 &&
         EVP_DigestFinal_ex(local.ctx, digest, &len) == 1 && len == SHA256_DIGEST_LENGTH;
}

const EVP_MD* Sha256Digest() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  // Falls back to the built-in SHA-256 when the fetch fails.
  return md != nullptr ? md : EVP_sha256();
}

std::string HexOfDigest(const unsigned char* digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex(2 * SHA256_DIGEST_LENGTH, '0');
  for (size_t i = 0; i < SHA256_DIGEST_LENGTH; ++i) {
    hex[2 * i] = kHex[digest[i] >> 4];
    hex[2 * i + 1] = kHex[digest[i] & 15];
  }
  return hex;
}

}  // namespace

std::string HashContent(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  // The one-shot call fills the digest if the reused context cannot.
  if (!Sha256(text, digest)) SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return HexOfDigest(digest);
}

ContentHasher::ContentHasher() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ != nullptr) EVP_DigestInit_ex(ctx_, Sha256Digest(), nullptr);
}

ContentHasher::~ContentHasher() { EVP_MD_CTX_free(ctx_); }

void ContentHasher::Add(std::string_view piece) {
  if (ctx_ != nullptr) EVP_DigestUpdate(ctx_, piece.data(), piece.size());
}

std::string ContentHasher::Finish() {
  unsigned char digest[SHA256_DIGEST_LENGTH] = {};
  unsigned int len = 0;
  // An empty string reports failure. Nothing restarts the context afterwards, so one object gives
  // one hash.
  if (ctx_ == nullptr || EVP_DigestFinal_ex(ctx_, digest, &len) != 1) return std::string();
  return HexOfDigest(digest);
}

}  // namespace qel
