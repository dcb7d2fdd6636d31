#include "common/xml_tokens.h"

#include <expat.h>

#include <algorithm>

namespace qel {

namespace {

// Expat is given the text in pieces of this size while every piece brings
// tokens; a piece that brings none (it ended inside a token, which expat
// then scans again from its start) makes the next one twice as large, so
// that one huge comment or attribute costs time linear in its size.
constexpr size_t kXmlFeedChunk = 64 * 1024;
// Expat is paused once this many tokens wait to be read, so that a large
// piece never turns into a large queue.
constexpr size_t kXmlQueuePause = 4096;

std::string_view XmlLocalName(const XML_Char* name) {
  std::string_view s(name);
  const size_t colon = s.rfind(':');
  return colon == std::string_view::npos ? s : s.substr(colon + 1);
}

}  // namespace

const Error& ErrXmlDoctype() {
  static const Error* err = new Error(Error::New("XML DOCTYPE not allowed"));
  return *err;
}

struct XmlTokenReader::State {
  XML_Parser parser = nullptr;
  XmlLimits limits;
  std::deque<XmlToken> queue;
  int depth = 0;
  size_t elements = 0;
  size_t events = 0;       // tokens expat has reported, comments and the like included
  size_t chunk = kXmlFeedChunk;  // the size of the next piece
  bool stopped = false;    // a bound was passed: no more tokens are taken
  bool pausing = false;    // a pause was asked for and not yet resumed from
  bool paused = false;     // expat holds unparsed text: resume before feeding more
  bool last_fed = false;   // the last piece has been given to expat
  bool done = false;       // expat finished, or failed
  Error fault;             // what ends the reading once the queue is empty

  void Stop(Error err) {
    if (stopped) return;
    stopped = true;
    fault = std::move(err);
    XML_StopParser(parser, XML_FALSE);
  }

  // A token was queued: pause expat when the queue is full.
  void Queued() {
    ++events;
    if (queue.size() >= kXmlQueuePause && !pausing && !stopped) {
      pausing = true;
      XML_StopParser(parser, XML_TRUE);
    }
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
    s->Queued();
  }

  static void OnEnd(void* data, const XML_Char* name) {
    auto* s = static_cast<State*>(data);
    if (s->stopped) return;
    --s->depth;
    XmlToken& t = s->queue.emplace_back();
    t.kind = XmlToken::kEnd;
    t.name = XmlLocalName(name);
    s->Queued();
  }

  static void OnText(void* data, const XML_Char* text, int len) {
    auto* s = static_cast<State*>(data);
    if (s->stopped || len <= 0) return;
    ++s->events;
    if (s->queue.empty() || s->queue.back().kind != XmlToken::kText) {
      s->queue.emplace_back().kind = XmlToken::kText;
    }
    s->queue.back().text.append(text, static_cast<size_t>(len));
  }

  // Comments and processing instructions are passed over; they count as
  // tokens for the size of the next piece.
  static void OnComment(void* data, const XML_Char*) { ++static_cast<State*>(data)->events; }
  static void OnInstruction(void* data, const XML_Char*, const XML_Char*) { ++static_cast<State*>(data)->events; }

  static void OnDoctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    static_cast<State*>(data)->Stop(ErrXmlDoctype());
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

XmlTokenReader::XmlTokenReader(std::string_view xml, XmlLimits limits, const Context* cancel)
    : xml_(xml), cancel_(cancel), state_(std::make_unique<State>()) {
  Init(limits);
}

XmlTokenReader::XmlTokenReader(Source source, XmlLimits limits, const Context* cancel)
    : source_(std::move(source)), cancel_(cancel), state_(std::make_unique<State>()) {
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
  XML_SetCommentHandler(state_->parser, &State::OnComment);
  XML_SetProcessingInstructionHandler(state_->parser, &State::OnInstruction);
  XML_SetStartDoctypeDeclHandler(state_->parser, &State::OnDoctype);
  XML_SetParamEntityParsing(state_->parser, XML_PARAM_ENTITY_PARSING_NEVER);
}

XmlTokenReader::~XmlTokenReader() {
  if (state_->parser != nullptr) XML_ParserFree(state_->parser);
}

bool XmlTokenReader::Feed() {
  State& s = *state_;
  if (s.done) return false;
  auto fail = [&s](Error err) {
    s.done = true;
    if (!s.stopped) {
      s.stopped = true;
      s.fault = std::move(err);
    }
  };
  if (cancel_ != nullptr) {
    if (Error err = cancel_->Err()) {
      fail(std::move(err));
      return true;
    }
  }
  XML_Status status;
  const size_t events_before = s.events;
  if (s.paused) {
    s.pausing = false;
    status = XML_ResumeParser(s.parser);
  } else {
    std::string_view piece;
    if (source_) {
      Result<std::string_view> next = source_(s.chunk);
      if (!next.ok()) {
        fail(next.error());
        return true;
      }
      piece = *next;
      s.last_fed = piece.empty();
    } else {
      piece = xml_.substr(fed_, std::min(s.chunk, xml_.size() - fed_));
      fed_ += piece.size();
      s.last_fed = fed_ == xml_.size();
    }
    status = XML_Parse(s.parser, piece.data(), static_cast<int>(piece.size()), s.last_fed ? XML_TRUE : XML_FALSE);
    // A piece that brought no token ended inside one: the next, larger
    // piece lets expat scan it again fewer times.
    if (s.events == events_before && status != XML_STATUS_SUSPENDED) {
      s.chunk = std::min(s.chunk * 2, size_t{1} << 30);
    } else {
      s.chunk = kXmlFeedChunk;
    }
  }
  s.paused = status == XML_STATUS_SUSPENDED;
  if (status == XML_STATUS_ERROR) {
    fail(Errorf("XML syntax error on line %d: %s", XML_GetCurrentLineNumber(s.parser),
                XML_ErrorString(XML_GetErrorCode(s.parser))));
  } else if (s.stopped || (!s.paused && s.last_fed)) {
    s.done = true;
  }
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
