/*
 * Fetches remote assets over HTTP and HTTPS while refusing addresses on local and special-purpose
 * networks. An address is checked twice: guardSSRF looks at the URL's scheme and host before a
 * request, and safeDialControl looks at the resolved IP when libcurl opens a socket. Both rely on
 * isBlockedIP, which reads the range table. Get follows redirects itself, so that each target
 * passes the same checks, and shares a Transfer with the libcurl callbacks to learn why a transfer
 * ended.
 */
#include "service/import/outbound.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "common/curl_share.h"
#include "common/utf8.h"
#include "localize/catalog.h"

namespace qel {

namespace {

// Used by the URL check and by the dial check, so both refusals give the same text.
constexpr char kDenyIntranet[] = "service.error.deny_intranet_address_a4e706";
// Requests a redirect chain may make: the fifth redirect is refused.
constexpr int kMaxRequests = 5;

// The IPv4 address an IPv6 one carries: mapped (::ffff:a.b.c.d),
// compatible (::a.b.c.d, :: and ::1 among them), NAT64 (64:ff9b::a.b.c.d)
// or 6to4 (2002:aabb:ccdd::); null for any other.
const uint8_t* EmbeddedIPv4(const IPBytes& ip) {
  const uint8_t* b = ip.bytes.data();
  static constexpr uint8_t kZero[12] = {};
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  static constexpr uint8_t kNat64[12] = {0, 0x64, 0xff, 0x9b};
  // In these three forms the first 12 bytes are fixed and the last four are the IPv4 address. The
  // pointer returned points into `ip` and is valid only as long as it is.
  if (std::memcmp(b, kZero, 12) == 0 || std::memcmp(b, kMapped, 12) == 0 || std::memcmp(b, kNat64, 12) == 0) {
    return b + 12;
  }
  // Here the IPv4 address follows the two prefix bytes: 2002:7f00:1:: carries 127.0.0.1.
  if (b[0] == 0x20 && b[1] == 0x02) return b + 2;
  return nullptr;
}

// The length is checked before the address is read as the larger type. The bytes are copied in
// network order, the order inet_pton also gives, so they compare directly with the table. Any
// other family gives null, which the caller refuses.
std::optional<IPBytes> SockaddrIP(const curl_sockaddr* addr) {
  IPBytes ip;
  if (addr->family == AF_INET && addr->addrlen >= sizeof(sockaddr_in)) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&addr->addr);
    std::memcpy(ip.bytes.data(), &in->sin_addr, 4);
    ip.len = 4;
    return ip;
  }
  if (addr->family == AF_INET6 && addr->addrlen >= sizeof(sockaddr_in6)) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr->addr);
    std::memcpy(ip.bytes.data(), &in6->sin6_addr, 16);
    ip.len = 16;
    return ip;
  }
  return std::nullopt;
}

// One GET in flight (one hop of a redirect chain at a time).
struct Transfer {
  // Borrowed: Get owns the handle. KeepBody needs it to ask for the status.
  CURL* easy = nullptr;
  size_t max_body = 0;
  std::string body;
  bool cut = false;      // the body was cut at max_body, or a redirect's body dropped
  bool refused = false;  // a dialled address was refused
};

// Other 3xx codes, such as 304, are not followed and go back to the caller as they are.
bool IsRedirectStatus(long s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

// libcurl's write callback: returning less than `len` makes it stop with CURLE_WRITE_ERROR, and
// `cut` tells Get that this was intended. With max_body 10 and 8 bytes held, a chunk of 5 adds 2
// bytes and ends the transfer.
size_t KeepBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * count;
  long status = 0;
  curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
  // A redirect's body has no use, so it gets no room. The subtraction cannot wrap, because the
  // body never grows past max_body.
  const size_t room = IsRedirectStatus(status) ? 0 : t->max_body - t->body.size();
  if (len > room) {
    t->body.append(data, room);
    t->cut = true;
    return 0;  // ends the transfer here
  }
  t->body.append(data, len);
  return len;
}

// Every connection attempt, with the address resolved: a refused address
// is never dialled (libcurl then tries the next one of the name).
curl_socket_t safeDialControl(void* user, curlsocktype purpose, curl_sockaddr* addr) {
  auto* t = static_cast<Transfer*>(user);
  // Sees the address after name resolution, so a public name that resolves to a private address is
  // caught here, where guardSSRF could not see it.
  const std::optional<IPBytes> ip = SockaddrIP(addr);
  if (purpose != CURLSOCKTYPE_IPCXN || !ip || isBlockedIP(*ip)) {
    // Recorded because libcurl itself would only report that it could not connect.
    t->refused = true;
    return CURL_SOCKET_BAD;
  }
  // SOCK_CLOEXEC keeps the descriptor out of programs this process may start.
  return ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct URLDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// A part of a parsed URL; empty when it has none.
std::string URLPart(CURLU* u, CURLUPart part) {
  char* value = nullptr;
  if (curl_url_get(u, part, &value, 0) != CURLUE_OK || value == nullptr) return "";
  std::string out(value);
  // The part was allocated by libcurl and has to be released by it, after the copy.
  curl_free(value);
  return out;
}

}  // namespace

std::optional<IPBytes> ParseIPLiteral(std::string_view text) {
  // Drops an IPv6 zone, so fe80::1%eth0 is read as fe80::1. The copy also gives inet_pton the
  // terminated string it needs.
  std::string s(text.substr(0, text.find('%')));
  IPBytes ip;
  if (::inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) {
    ip.len = 4;
    return ip;
  }
  if (::inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) {
    ip.len = 16;
    return ip;
  }
  return std::nullopt;
}

const std::vector<SpecialRange>& SpecialPurposeRanges() {
  // The IANA IPv4 and IPv6 Special-Purpose Address Registries, each row with
  // its "Globally Reachable" column (a row marked N/A is taken as not
  // reachable), and the two multicast scopes that never leave this machine
  // or its link. An address takes the verdict of the longest row holding it.
  static const std::vector<SpecialRange> kRanges = [] {
    // The order of the rows does not matter, as isBlockedIP looks for the longest match.
    const struct {
      const char* cidr;
      bool global;
      const char* name;
    } rows[] = {
        {"0.0.0.0/8", false, "this network"},
        {"10.0.0.0/8", false, "private use"},
        {"100.64.0.0/10", false, "shared address space"},
        {"127.0.0.0/8", false, "loopback"},
        {"169.254.0.0/16", false, "link local"},
        {"172.16.0.0/12", false, "private use"},
        {"192.0.0.0/24", false, "IETF protocol assignments"},
        {"192.0.0.9/32", true, "port control protocol anycast"},
        {"192.0.0.10/32", true, "traversal using relays around NAT anycast"},
        {"192.0.2.0/24", false, "documentation (TEST-NET-1)"},
        {"192.31.196.0/24", true, "AS112-v4"},
        {"192.52.193.0/24", true, "automatic multicast tunneling"},
        {"192.88.99.0/24", false, "deprecated 6to4 relay anycast"},
        {"192.168.0.0/16", false, "private use"},
        {"192.175.48.0/24", true, "direct delegation AS112 service"},
        {"198.18.0.0/15", false, "benchmarking"},
        {"198.51.100.0/24", false, "documentation (TEST-NET-2)"},
        {"203.0.113.0/24", false, "documentation (TEST-NET-3)"},
        {"240.0.0.0/4", false, "reserved"},
        {"255.255.255.255/32", false, "limited broadcast"},
        {"224.0.0.0/24", false, "local network control multicast"},
        {"::/128", false, "unspecified address"},
        {"::1/128", false, "loopback address"},
        {"::ffff:0:0/96", false, "IPv4-mapped address"},
        {"64:ff9b::/96", true, "IPv4-IPv6 translation"},
        {"64:ff9b:1::/48", false, "local-use IPv4/IPv6 translation"},
        {"100::/64", false, "discard-only address block"},
        {"100:0:0:1::/64", false, "dummy IPv6 prefix"},
        {"2001::/23", false, "IETF protocol assignments"},
        {"2001::/32", false, "TEREDO"},
        {"2001:1::1/128", true, "port control protocol anycast"},
        {"2001:1::2/128", true, "traversal using relays around NAT anycast"},
        {"2001:1::3/128", true, "DNS-SD service registration protocol anycast"},
        {"2001:2::/48", false, "benchmarking"},
        {"2001:3::/32", true, "automatic multicast tunneling"},
        {"2001:4:112::/48", true, "AS112-v6"},
        {"2001:10::/28", false, "deprecated ORCHID"},
        {"2001:20::/28", true, "ORCHIDv2"},
        {"2001:30::/28", true, "drone remote ID protocol entity tags"},
        {"2001:db8::/32", false, "documentation"},
        {"2002::/16", false, "6to4"},
        {"2620:4f:8000::/48", true, "direct delegation AS112 service"},
        {"3fff::/20", false, "documentation"},
        {"5f00::/16", false, "segment routing (SRv6) SIDs"},
        {"fc00::/7", false, "unique-local"},
        {"fe80::/10", false, "link-local unicast"},
        {"fec0::/10", false, "deprecated site-local"},
    };
    std::vector<SpecialRange> out;
    for (const auto& r : rows) {
      const std::string_view cidr(r.cidr);
      const size_t slash = cidr.find('/');
      SpecialRange range;
      // Dereferenced without a test, so each row must hold a valid address, a slash and a prefix
      // length.
      range.net = *ParseIPLiteral(cidr.substr(0, slash));
      range.bits = std::stoi(std::string(cidr.substr(slash + 1)));
      range.global = r.global;
      range.name = r.name;
      out.push_back(range);
    }
    return out;
  }();
  return kRanges;
}

static bool InRange(const IPBytes& ip, const SpecialRange& r) {
  // IPv4 and IPv6 ranges never match each other's addresses.
  if (ip.len != r.net.len) return false;
  const int whole = r.bits / 8;
  if (std::memcmp(ip.bytes.data(), r.net.bytes.data(), whole) != 0) return false;
  const int rest = r.bits % 8;
  // Needed for more than speed: with a /128 row `whole` is 16, one past the last address byte.
  if (rest == 0) return true;
  const uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (ip.bytes[whole] & mask) == (r.net.bytes[whole] & mask);
}

bool isBlockedIP(const IPBytes& ip) {
  // An address of unknown length is refused rather than let through.
  if (ip.len != 4 && ip.len != 16) return true;
  if (ip.len == 16) {
    // The carried IPv4 address decides, ahead of any table row for the IPv6 prefix: 64:ff9b::a00:1
    // is refused as 10.0.0.1. The recursion goes one level deep, since the inner address has
    // length 4.
    if (const uint8_t* v4 = EmbeddedIPv4(ip)) {
      IPBytes inner;
      std::memcpy(inner.bytes.data(), v4, 4);
      inner.len = 4;
      return isBlockedIP(inner);
    }
    const uint8_t* b = ip.bytes.data();
    // Multicast of interface-local or link-local scope (any flags).
    if (b[0] == 0xff) return (b[1] & 0x0f) == 1 || (b[1] & 0x0f) == 2;
  }
  const SpecialRange* best = nullptr;
  for (const SpecialRange& r : SpecialPurposeRanges()) {
    if (InRange(ip, r) && (best == nullptr || r.bits > best->bits)) best = &r;
  }
  // An address that no row holds is ordinary public space and passes.
  return best != nullptr && !best->global;
}

Error guardSSRF(std::string_view address) {
  std::unique_ptr<CURLU, URLDeleter> u(curl_url());
  // The flag lets libcurl parse schemes it does not support, so that these get the scheme error
  // below and not the one for an invalid address.
  if (!u || curl_url_set(u.get(), CURLUPART_URL, std::string(address).c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return catalog::NewError("service.error.invalid_address_bb14ac");
  }
  const std::string scheme = utf8::AsciiLower(URLPart(u.get(), CURLUPART_SCHEME));
  if (scheme != "http" && scheme != "https")
    return catalog::NewError("service.error.reject_non_http_s_addresses_d987f6");
  std::string host = utf8::AsciiLower(URLPart(u.get(), CURLUPART_HOST));
  // An IPv6 host comes with its brackets, which ParseIPLiteral would not accept.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return catalog::NewError("service.error.invalid_host_d5c11e");
  // Refused by name, without a lookup.
  if (host == "localhost" || host.ends_with(".local") || host.ends_with(".internal")) {
    return catalog::NewError(kDenyIntranet);
  }
  // A host name gives null and passes; its addresses are checked when they are dialled.
  const std::optional<IPBytes> ip = ParseIPLiteral(host);
  if (ip && isBlockedIP(*ip)) return catalog::NewError(kDenyIntranet);
  return Error();
}

ImportHTTPClient::ImportHTTPClient(ImportClientLimits limits) : limits_(limits) {}

ImportHTTPClient::~ImportHTTPClient() = default;

Result<FetchedBody> ImportHTTPClient::Get(const Context& ctx, const std::string& address, size_t max_body) const {
  using Clock = Context::Clock;
  // Set once, before the loop, so the limit covers the whole redirect chain and not each hop.
  const Clock::time_point request_end = Clock::now() + limits_.request;
  const Clock::time_point end = std::min(request_end, ctx.Deadline());
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return Errorf("Get %q: could not start a request", address);
  CURL* h = easy.get();
  Transfer t;
  t.easy = h;
  t.max_body = max_body;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_SHARE, share_.get());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);  // followed below, each target checked
  curl_easy_setopt(h, CURLOPT_PROXY, "");           // direct, whatever the environment says
  // Without this libcurl may use signals for timeouts, which does not suit downloads running on
  // several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, safeDialControl);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, KeepBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  // The bare counts carry no unit: libcurl reads this one as milliseconds and the two keepalive
  // values as seconds.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits_.dial.count()));
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, static_cast<long>(limits_.keepalive.count()));
  curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, static_cast<long>(limits_.keepalive.count()));
  curl_easy_setopt(h, CURLOPT_USERAGENT, "qel/" QEL_VERSION);

  std::string url = address;
  // One round is one request on the same handle. The first address is not checked by name here;
  // downloadAsset does that before calling.
  for (int requests = 1;; ++requests) {
    if (Error err = ctx.Err()) return Errorf("Get %q: %w", url, err);
    if (Clock::now() >= end) return Errorf("Get %q: request timed out", url);
    // Rounded up, and a little over: libcurl's end falls after `end`.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count() + 2;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // The value is at least 2, never 0, which libcurl would take as no limit.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left));
    // What an earlier hop left must not count for this one: an old `refused` would give a later
    // connection failure the wrong reason.
    t.body.clear();
    t.cut = false;
    t.refused = false;
    errbuf[0] = '\0';
    const CURLcode rc = curl_easy_perform(h);
    // A write error with `cut` set is KeepBody's own stop, at the size limit or on a redirect's
    // body, and counts as a normal answer.
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.cut)) {
      // (libcurl's time limit ends after `end`: the context's deadline, when
      // that was the nearer end, has passed by then.)
      if (rc == CURLE_OPERATION_TIMEDOUT && ctx.Err()) return Errorf("Get %q: %w", url, ctx.Err());
      // Both conditions are needed: one address of a name may be refused while the next one
      // connects, and then the request goes on.
      if (rc == CURLE_COULDNT_CONNECT && t.refused) return Errorf("Get %q: %w", url, catalog::NewError(kDenyIntranet));
      return Errorf("Get %q: %s", url, errbuf[0] ? errbuf : curl_easy_strerror(rc));
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    char* next = nullptr;
    curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &next);
    // Any status is returned, not just 200, and so is a redirect that names no target. A cut body
    // comes back without a mark, which is why the caller asks for one byte more than it accepts.
    if (!IsRedirectStatus(status) || next == nullptr || *next == '\0') return FetchedBody{status, std::move(t.body)};
    // Copied because the string belongs to the handle, which the next round uses again.
    std::string target = next;
    // `requests` counts from 1, so four redirects are followed and a fifth one is refused.
    if (requests >= kMaxRequests) {
      return Errorf("Get %q: %w", target, catalog::NewError("service.error.too_much_redirection_80c62a"));
    }
    // Checked before the next request; the dial check then covers the target's resolved addresses.
    if (Error err = guardSSRF(target)) return Errorf("Get %q: %w", target, err);
    url = std::move(target);
  }
}

// Parallel first calls still make only one client, as the language initialises a function's static
// once.
const ImportHTTPClient& ImportClient() {
  // Process-wide and never destroyed: downloads of every import share it
  // (it is safe for concurrent use); made on the first download.
  static const ImportHTTPClient* client = new ImportHTTPClient();
  return *client;
}

}  // namespace qel
