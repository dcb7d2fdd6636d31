/*
 * Gives requests and responses their lookups by name and builds the common kinds of response. The
 * request methods read the parsed fields and give an empty string or null when a name is missing;
 * HasHeader and HasQuery tell a missing value from an empty one. The JSON builders go through
 * Text, and Redirect starts from Empty and adds the Location header.
 */
#include "common/http.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "common/jsonutil.h"

namespace qel {

namespace {

// Works on ASCII letters alone, independent of the locale; other bytes pass unchanged.
char LowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view TrimSpaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// Compares byte by byte in lower case, so "Cookie" and "COOKIE" are equivalent: neither sorts
// before the other.
bool HeaderNameLess::operator()(std::string_view a, std::string_view b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](char x, char y) { return LowerASCII(x) < LowerASCII(y); });
}

std::string Request::Header(std::string_view name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

bool Request::HasHeader(std::string_view name) const { return headers.find(name) != headers.end(); }

std::string Request::Query(std::string_view name) const {
  auto it = query.find(std::string(name));
  return it == query.end() ? std::string() : it->second;
}

bool Request::HasQuery(std::string_view name) const { return query.count(std::string(name)) > 0; }

std::string Request::Cookie(std::string_view name) const {
  // There may be several Cookie headers; they are searched in order and the first pair with the
  // name wins.
  auto [begin, end] = headers.equal_range(std::string_view("Cookie"));
  for (auto it = begin; it != end; ++it) {
    std::string_view rest = it->second;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view pair = TrimSpaces(rest.substr(0, semi));
      // Moves past this pair before any continue below, so the loop ends even on malformed pairs.
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      size_t eq = pair.find('=');
      // Splits at the first '=', so a value may hold more of them: "a=b=c" gives "b=c" for a.
      // Cookie names are compared with case.
      if (eq == std::string_view::npos || TrimSpaces(pair.substr(0, eq)) != name) continue;
      std::string_view value = TrimSpaces(pair.substr(eq + 1));
      // The size check keeps a lone quote from counting as both the opening and the closing one.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return std::string(value);
    }
  }
  return {};
}

// The part of target after the first '?', still escaped. The view points into target and is valid
// only as long as that string is unchanged.
std::string_view Request::RawQuery() const {
  std::string_view t = target;
  size_t q = t.find('?');
  return q == std::string_view::npos ? std::string_view() : t.substr(q + 1);
}

// A part counts as a file only when it has a filename; FormValue takes the parts without one. The
// pointer leads into parts, so changing that list can invalidate it.
const FormPart* Request::FormFile(std::string_view name) const {
  for (const FormPart& part : parts) {
    if (part.name == name && !part.filename.empty()) return &part;
  }
  return nullptr;
}

std::string Request::FormValue(std::string_view name) const {
  for (const FormPart& part : parts) {
    if (part.name == name && part.filename.empty()) return part.content;
  }
  return {};
}

void Response::SetHeader(std::string_view name, std::string_view value) {
  // Drops all values under the name first, so that exactly one remains; AddHeader keeps the
  // earlier ones.
  RemoveHeader(name);
  headers.emplace(std::string(name), std::string(value));
}

void Response::SetHeaderIfAbsent(std::string_view name, std::string_view value) {
  if (!HasHeader(name)) headers.emplace(std::string(name), std::string(value));
}

void Response::AddHeader(std::string_view name, std::string_view value) {
  headers.emplace(std::string(name), std::string(value));
}

std::string Response::Header(std::string_view name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

bool Response::HasHeader(std::string_view name) const { return headers.find(name) != headers.end(); }

void Response::RemoveHeader(std::string_view name) {
  auto [begin, end] = headers.equal_range(name);
  headers.erase(begin, end);
}

Response JSON(int status, const nlohmann::json& body) { return Text(status, DumpJSON(body), kJSONContentType); }

Response JSON(int status, const nlohmann::ordered_json& body) { return Text(status, DumpJSON(body), kJSONContentType); }

Response Text(int status, std::string body, std::string_view content_type) {
  Response res;
  res.status = status;
  res.content_type = std::string(content_type);
  res.body = std::move(body);
  return res;
}

Response Empty(int status) {
  Response res;
  res.status = status;
  return res;
}

// Escapes byte by byte, so each byte of a UTF-8 character gets its own %XX: 0xE4 becomes %E4. Only
// ASCII letters, digits and the bytes in keep stay plain; a '/' or '%' is escaped too unless keep
// lists it.
std::string EscapeURLPath(std::string_view path, std::string_view keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 keep.find(static_cast<char>(c)) != std::string_view::npos;
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The path is escaped here and so must come unescaped, or its '%' turns into %25 unless keep holds
// it. The query is carried over from the request as received, since escaping it again would change
// its meaning.
Response Redirect(const Request& req, int status, std::string_view path, std::string_view keep) {
  Response res = Empty(status);
  std::string location = EscapeURLPath(path, keep);
  std::string_view query = req.RawQuery();
  if (!query.empty()) {
    location += '?';
    location += query;
  }
  res.SetHeader("Location", location);
  return res;
}

}  // namespace qel
