// Text to and from HTML: the five escapes of HTML text (& ' < > ") and the
// entities a rich text editor writes.
#ifndef QEL_COMMON_HTML_TEXT_H_
#define QEL_COMMON_HTML_TEXT_H_

#include <string>
#include <string_view>

namespace qel {

// Appends `text` with & ' < > " written as &amp; &#39; &lt; &gt; &#34;.
void AppendEscapedHTML(std::string& out, std::string_view text);
std::string EscapeHTML(std::string_view text);

// The text with its character references decoded: decimal and hexadecimal
// ones (&#38; &#x26;) and the named ones of the Latin-1 and common
// typographic sets (&amp; &nbsp; &mdash; ...). An unknown name or a
// malformed reference stays as written; a number that is no character
// (0, a surrogate, past U+10FFFF) becomes U+FFFD.
std::string UnescapeHTML(std::string_view text);

}  // namespace qel

#endif  // QEL_COMMON_HTML_TEXT_H_
