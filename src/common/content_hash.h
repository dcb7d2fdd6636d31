// The content hash: the SHA-256 of a text's bytes as 64 lower-case hex
// digits, the content_hash of a document and the base of every other
// content hash (revisions, cache keys, request scopes).
#ifndef QEL_COMMON_CONTENT_HASH_H_
#define QEL_COMMON_CONTENT_HASH_H_

#include <string>
#include <string_view>

struct evp_md_ctx_st;  // OpenSSL's EVP_MD_CTX

namespace qel {

// The SHA-256 of the text's bytes as 64 lower-case hex digits: the
// content_hash of a document and the base of every other content hash.
std::string HashContent(std::string_view text);

// HashContent of a text given in pieces, in order:
//   ContentHasher h; h.Add("ab"); h.Add("c"); h.Finish() == HashContent("abc")
class ContentHasher {
 public:
  ContentHasher();
  ~ContentHasher();
  ContentHasher(const ContentHasher&) = delete;
  ContentHasher& operator=(const ContentHasher&) = delete;

  void Add(std::string_view piece);
  // The hash of the pieces added; once.
  std::string Finish();

 private:
  ::evp_md_ctx_st* ctx_;
};

}  // namespace qel

#endif  // QEL_COMMON_CONTENT_HASH_H_
