// The Standard security handler's primitives: RC4, the per-object key, and
// decryption of strings and streams (RC4, or AES-128-CBC for AESV2 files).
#ifndef QEL_PDFREADER_CRYPT_H_
#define QEL_PDFREADER_CRYPT_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "pdfreader/object.h"

namespace qel::pdf {

// RC4 keystream. OpenSSL 3 keeps RC4 in its legacy provider, so the reader
// carries this short one (checked against the vectors of RFC 6229).
class rc4 {
 public:
  explicit rc4(std::string_view key);
  void xorKeyStream(char* data, size_t n);

 private:
  uint8_t s_[256];
  uint8_t i_ = 0, j_ = 0;
};

std::string md5(std::string_view data);

// The 32-byte password padding string.
std::string_view passwordPadding();

std::string cryptKey(std::string_view key, bool useAES, objptr ptr);
std::string decryptString(std::string_view key, bool useAES, objptr ptr, std::string_view s);
Source decryptStream(std::string_view key, bool useAES, objptr ptr, Source src);

}  // namespace qel::pdf

#endif  // QEL_PDFREADER_CRYPT_H_
