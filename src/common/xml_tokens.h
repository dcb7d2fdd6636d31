// A streaming reader of XML tokens for files that come from outside (the
// parts of office documents): start elements with their attributes, end
// elements and character data, in document order, one at a time, without
// building a tree. Element and attribute names are their local names, any
// namespace prefix dropped ("w:p" -> "p", "r:id" -> "id"); namespaces are
// not resolved, so an undeclared prefix is no fault.
//
//   XmlTokenReader r(bytes);
//   while (const XmlToken* t = r.Next()) {
//     if (t->kind == XmlToken::kStart && t->name == "t") text += r.ReadText();
//   }
//   if (r.error()) ...   // the input broke off or was refused
//
// Bounds: elements nest at most `max_depth` deep and a text holds at most
// `max_elements` elements; a DOCTYPE is refused (no entities beyond the five
// predefined ones and character references are ever expanded). Past a bound,
// as at malformed XML, the tokens before the fault are still delivered, then
// Next() gives nullptr and error() tells the fault.
//
// Time is linear in the text, also for one huge comment, attribute or
// name: expat (2.5) scans a token that a piece leaves unfinished again from
// its start with every later piece, so while a piece brings no token the
// next one is twice as large. Memory is the largest token plus a bounded
// queue of tokens waiting to be read (expat is paused while it is full).
#ifndef QEL_COMMON_XML_TOKENS_H_
#define QEL_COMMON_XML_TOKENS_H_

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"

namespace qel {

// "XML DOCTYPE not allowed" (compare with IsError).
const Error& ErrXmlDoctype();

struct XmlAttr {
  std::string name;  // local name
  std::string value;
};

struct XmlToken {
  enum Kind { kStart, kEnd, kText };
  Kind kind = kText;
  std::string name;  // local name of a start or end element
  std::vector<XmlAttr> attrs;  // of a start element, in document order
  std::string text;  // character data (UTF-8), entities resolved

  bool IsStart(std::string_view local) const { return kind == kStart && name == local; }
  // The value of the first attribute of this local name; empty when absent.
  std::string_view Attr(std::string_view local) const;
  bool HasAttr(std::string_view local) const;
};

struct XmlLimits {
  int max_depth = 64;
  size_t max_elements = 2'000'000;
};

class XmlTokenReader {
 public:
  // `xml` must outlive the reader; so must `cancel`, when given: once it is
  // done the reading stops with its error (checked before each piece).
  explicit XmlTokenReader(std::string_view xml, XmlLimits limits = {}, const Context* cancel = nullptr);
  // The text comes from `source` piece by piece, as the tokens are asked
  // for (an archive part inflated as it is read): each call gives the next
  // piece of at most `max` bytes, empty at the end; its error ends the
  // reading as a fault of the text does. A piece must stay valid until the
  // next call.
  using Source = std::function<Result<std::string_view>(size_t max)>;
  explicit XmlTokenReader(Source source, XmlLimits limits = {}, const Context* cancel = nullptr);
  ~XmlTokenReader();
  XmlTokenReader(const XmlTokenReader&) = delete;
  XmlTokenReader& operator=(const XmlTokenReader&) = delete;

  // The next token, valid until the next call; nullptr at the end of the
  // input and at the first fault.
  const XmlToken* Next();

  // Ok after a clean end (or while tokens remain); else what stopped the
  // reading: "XML syntax error on line %d: %s", "XML element depth exceeds
  // %d", "XML holds more than %d elements", ErrXmlDoctype, the source's
  // error or the cancelling context's.
  const Error& error() const { return error_; }

  // Right after a start token: passes over everything up to and including
  // its end element.
  void Skip();
  // Right after a start token: all character data inside the element, at
  // any depth, concatenated, up to and including its end element.
  std::string ReadText();

  // For the expat callbacks.
  struct State;

 private:
  bool Feed();

  void Init(XmlLimits limits);

  std::string_view xml_;
  size_t fed_ = 0;
  Source source_;
  const Context* cancel_ = nullptr;
  std::unique_ptr<State> state_;
  XmlToken current_;
  Error error_;
};

}  // namespace qel

#endif  // QEL_COMMON_XML_TOKENS_H_
