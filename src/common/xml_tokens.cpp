#include "common/xml_tokens.h"

#include <expat.h>

#include <algorithm>

namespace qel {

namespace {

// Expat is given the text in pieces of this size, so that the queue of
// tokens waiting to be read stays small whatever the size of the text.
constexpr size_t kXmlFeedChunk = 64 * 1024;

std::string_view XmlLocalName(const XML_Char* name) {
  std::string_view s(name);
  const size_t colon = s.rfind(':');
  return colon == std::string_view::npos ? s : s.substr(colon + 1);
}

}  // namespace

struct XmlTokenReader::State {
  XML_Parser parser = nullptr;
  XmlLimits limits;
  std::deque<XmlToken> queue;
  int depth = 0;
  size_t elements = 0;
  bool stopped = false;  // a bound was passed: no more tokens are taken
  bool done = false;     // the last piece was given to expat, or it failed
  Error fault;           // what ends the reading once the queue is empty

  void Stop(Error err) {
    if (stopped) return;
    stopped = true;
    fault = std::move(err);
    XML_StopParser(parser, XML_FALSE);
  }

  static void OnStart(void* data, const XML_Char* name, const XML_Char** atts) {
    auto* s = static_cast<State*>(data);
    if (s->stopped) return;
    if (++s->depth > s->limits.max_depth) {
      s->Stop(Errorf("XML element depth exceeds %d", s->limits.max_depth));
      return;
    }
    if (++s->elements > s->limits.max_elements) {
      s->Stop(Errorf("XML holds more than %d elements", s->limits.max_elements));
      return;
    }
    XmlToken& t = s->queue.emplace_back();
    t.kind = XmlToken::kStart;
    t.name = XmlLocalName(name);
    for (const XML_Char** a = atts; a[0] != nullptr && a[1] != nullptr; a += 2) {
      t.attrs.push_back({std::string(XmlLocalName(a[0])), a[1]});
    }
  }

  static void OnEnd(void* data, const XML_Char* name) {
    auto* s = static_cast<State*>(data);
    if (s->stopped) return;
    --s->depth;
    XmlToken& t = s->queue.emplace_back();
    t.kind = XmlToken::kEnd;
    t.name = XmlLocalName(name);
  }

  static void OnText(void* data, const XML_Char* text, int len) {
    auto* s = static_cast<State*>(data);
    if (s->stopped || len <= 0) return;
    if (s->queue.empty() || s->queue.back().kind != XmlToken::kText) {
      s->queue.emplace_back().kind = XmlToken::kText;
    }
    s->queue.back().text.append(text, static_cast<size_t>(len));
  }

  static void OnDoctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    static_cast<State*>(data)->Stop(Error::New("XML DOCTYPE not allowed"));
  }
};

std::string_view XmlToken::Attr(std::string_view local) const {
  for (const XmlAttr& a : attrs) {
    if (a.name == local) return a.value;
  }
  return {};
}

bool XmlToken::HasAttr(std::string_view local) const {
  return std::any_of(attrs.begin(), attrs.end(), [&](const XmlAttr& a) { return a.name == local; });
}

XmlTokenReader::XmlTokenReader(std::string_view xml, XmlLimits limits) : xml_(xml), state_(std::make_unique<State>()) {
  Init(limits);
}

XmlTokenReader::XmlTokenReader(Source source, XmlLimits limits)
    : source_(std::move(source)), state_(std::make_unique<State>()) {
  Init(limits);
}

void XmlTokenReader::Init(XmlLimits limits) {
  state_->limits = limits;
  state_->parser = XML_ParserCreate(nullptr);
  if (state_->parser == nullptr) {
    state_->done = true;
    state_->fault = Error::New("XML parser could not be created");
    return;
  }
  XML_SetUserData(state_->parser, state_.get());
  XML_SetElementHandler(state_->parser, &State::OnStart, &State::OnEnd);
  XML_SetCharacterDataHandler(state_->parser, &State::OnText);
  XML_SetStartDoctypeDeclHandler(state_->parser, &State::OnDoctype);
  XML_SetParamEntityParsing(state_->parser, XML_PARAM_ENTITY_PARSING_NEVER);
}

XmlTokenReader::~XmlTokenReader() {
  if (state_->parser != nullptr) XML_ParserFree(state_->parser);
}

bool XmlTokenReader::Feed() {
  State& s = *state_;
  if (s.done) return false;
  std::string_view piece;
  bool last = false;
  if (source_) {
    Result<std::string_view> next = source_();
    if (!next.ok()) {
      s.done = true;
      if (!s.stopped) {
        s.stopped = true;
        s.fault = next.error();
      }
      return true;
    }
    piece = *next;
    last = piece.empty();
  } else {
    piece = xml_.substr(fed_, std::min(kXmlFeedChunk, xml_.size() - fed_));
    fed_ += piece.size();
    last = fed_ == xml_.size();
  }
  // Large pieces go to expat in feed-sized parts, so that the queue of
  // tokens stays small.
  do {
    const std::string_view part = piece.substr(0, std::min(kXmlFeedChunk, piece.size()));
    piece.remove_prefix(part.size());
    const bool final_part = last && piece.empty();
    const XML_Status status =
        XML_Parse(s.parser, part.data(), static_cast<int>(part.size()), final_part ? XML_TRUE : XML_FALSE);
    if (status == XML_STATUS_ERROR) {
      s.done = true;
      if (!s.stopped) {
        s.stopped = true;
        s.fault = Errorf("XML syntax error on line %d: %s", XML_GetCurrentLineNumber(s.parser),
                         XML_ErrorString(XML_GetErrorCode(s.parser)));
      }
      return true;
    }
    if (final_part || s.stopped) {
      s.done = true;
      return true;
    }
  } while (!piece.empty());
  return true;
}

const XmlToken* XmlTokenReader::Next() {
  while (state_->queue.empty()) {
    if (!Feed()) {
      error_ = state_->fault;
      return nullptr;
    }
  }
  current_ = std::move(state_->queue.front());
  state_->queue.pop_front();
  return &current_;
}

void XmlTokenReader::Skip() {
  int depth = 1;
  while (const XmlToken* t = Next()) {
    if (t->kind == XmlToken::kStart) {
      ++depth;
    } else if (t->kind == XmlToken::kEnd && --depth == 0) {
      return;
    }
  }
}

std::string XmlTokenReader::ReadText() {
  std::string out;
  int depth = 1;
  while (const XmlToken* t = Next()) {
    if (t->kind == XmlToken::kText) {
      out += t->text;
    } else if (t->kind == XmlToken::kStart) {
      ++depth;
    } else if (--depth == 0) {
      break;
    }
  }
  return out;
}

}  // namespace qel
