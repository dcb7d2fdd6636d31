// The outbound guard of the imports that download: which addresses an
// import may fetch from, and the HTTP client that holds to it.
//
// An address is judged three times: before the first request (guardSSRF:
// scheme, host names for local networks, IP literals), at every redirect
// (the same check on the new address), and for every connection the client
// dials, on the address it actually dials (safeDialControl), so a name
// that resolves to a local address is refused too. Connections are direct,
// never through a proxy, so that the address dialled is the target's own.
#ifndef QEL_SERVICE_IMPORT_OUTBOUND_H_
#define QEL_SERVICE_IMPORT_OUTBOUND_H_

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/curl_share.h"
#include "common/error.h"

namespace qel {

// An IP address in network byte order: 4 bytes (IPv4) or 16 (IPv6).
struct IPBytes {
  std::array<uint8_t, 16> bytes{};
  size_t len = 0;
};

// A dotted-quad IPv4 or an IPv6 literal (a zone after "%" is ignored);
// nullopt for anything else.
std::optional<IPBytes> ParseIPLiteral(std::string_view text);

// One row of the special-purpose address table: a network and whether the
// registry marks it globally reachable.
struct SpecialRange {
  IPBytes net;
  int bits = 0;
  bool global = false;
  const char* name = "";
};

// The special-purpose ranges of IPv4 and IPv6 as IANA registers them, in
// one table (outbound.cpp has the rows), plus the multicast that stays on
// this machine or its link.
const std::vector<SpecialRange>& SpecialPurposeRanges();

// True for the addresses a download must never reach: those whose longest
// row of SpecialPurposeRanges is not globally reachable, and multicast of
// interface-local or link-local scope (ff01::/16, ff02::/16 and their flag
// variants). IPv6 forms that carry an IPv4 address (::ffff:0:0/96, ::/96,
// 64:ff9b::/96, 2002::/16) are judged by that IPv4 address.
bool isBlockedIP(const IPBytes& ip);

// Refuses an address before it is fetched: one that does not parse as a
// URL ("无效地址"), a scheme other than http and https ("拒绝非 http(s)
// 地址"), no host ("无效主机"), and a host that is "localhost", ends in
// ".local" or ".internal", or is an IP literal that isBlockedIP refuses
// ("拒绝内网地址"). Other names pass: they are judged when dialled.
Error guardSSRF(std::string_view address);

struct ImportClientLimits {
  std::chrono::milliseconds dial{10000};     // to connect (the name lookup included)
  std::chrono::milliseconds request{15000};  // a whole request: redirects and body included
  std::chrono::seconds keepalive{30};        // TCP keep-alive
};

// A response as far as a download needs it.
struct FetchedBody {
  long status = 0;
  std::string body;  // at most the `max_body` bytes asked for
};

// The download client of the imports: GET only, http and https only, no
// proxy (the proxy variables are ignored), the dial-time address check,
// redirects (301, 302, 303, 307, 308) followed by hand while fewer than 5
// requests have been made, each new address through guardSSRF; a fifth
// redirect is refused ("重定向过多"). It keeps its own cache of idle
// connections, shared by every import. Safe to use from many threads.
class ImportHTTPClient {
 public:
  explicit ImportHTTPClient(ImportClientLimits limits = {});
  ~ImportHTTPClient();
  ImportHTTPClient(const ImportHTTPClient&) = delete;
  ImportHTTPClient& operator=(const ImportHTTPClient&) = delete;

  // The final response of `address` (any status), its body read up to
  // `max_body` bytes: a longer body is cut there as it arrives. Ends at
  // the request limit or at `ctx`'s deadline, whichever comes first.
  // Errors read `Get "<address>": <cause>`: the guard's refusals, the
  // redirect limit, time limits ("context deadline exceeded" for the
  // context's), and libcurl's text for network failures.
  Result<FetchedBody> Get(const Context& ctx, const std::string& address, size_t max_body) const;

 private:
  ImportClientLimits limits_;
  CurlShare share_;
};

// The client every import downloads with: made on first use, kept for the
// life of the process (its idle connections with it).
const ImportHTTPClient& ImportClient();

}  // namespace qel

#endif  // QEL_SERVICE_IMPORT_OUTBOUND_H_
