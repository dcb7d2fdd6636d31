// Standard base64 (RFC 4648 alphabet, with "=" padding), strict on input.
#ifndef QEL_COMMON_BASE64_H_
#define QEL_COMMON_BASE64_H_

#include <optional>
#include <string>
#include <string_view>

namespace qel {

std::string Base64Encode(std::string_view bytes);

// The bytes of `text`, or nullopt when it is not exactly the padded
// standard encoding of some bytes (no white space, no missing padding, no
// stray bits in the last character).
std::optional<std::string> Base64Decode(std::string_view text);

// Lower-case hexadecimal digits of `bytes`.
std::string HexLower(std::string_view bytes);

}  // namespace qel

#endif  // QEL_COMMON_BASE64_H_
