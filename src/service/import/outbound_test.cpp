#include "service/import/outbound.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qel {
namespace {

const char kDeny[] = "拒绝内网地址";

// Every way an address may name a host that downloads must not reach, and
// the public neighbours of each refused range.
TEST(OutboundGuardTest, RefusesLocalHostsAndRangesInEveryForm) {
  const char* refused[] = {
      // names
      "localhost",
      "LOCALHOST",
      "printer.local",
      "Printer.LOCAL",
      "api.internal",
      // IPv4 ranges, at both ends where a neighbour passes
      "0.0.0.0",
      "0.1.2.3",
      "10.1.2.3",
      "100.64.0.1",
      "100.127.255.255",
      "127.0.0.1",
      "127.255.255.254",
      "169.254.169.254",
      "172.16.0.1",
      "172.31.255.255",
      "192.0.0.1",
      "192.0.0.170",
      "192.0.0.255",
      "192.168.1.1",
      "198.18.0.1",
      "198.19.255.255",
      "224.0.0.251",
      "240.0.0.1",
      "255.255.255.255",
      // IPv6
      "[::1]",
      "[::]",
      "[fc00::1]",
      "[fdff::1]",
      "[fe80::1]",
      "[fe80::1%25eth0]",
      "[febf::1]",
      "[fec0::1]",
      "[feff::1]",
      "[ff01::1]",
      "[ff02::1]",
      "[ff12::1]",
      "[ff32::1]",
      "[2001:db8::1]",
      "[2001:db8:ffff:ffff:ffff:ffff:ffff:ffff]",
      // documentation, discard-only, Teredo and the other special ranges
      "192.0.2.1",
      "198.51.100.7",
      "203.0.113.10",
      "[100::1]",
      "[2001::1]",
      "[2001:0:4136:e378:8000:63bf:3fff:fdd2]",
      "[2001:2::1]",
      "[3fff::1]",
      "[5f00::1]",
      // IPv6 forms that carry a refused IPv4 address
      "[::ffff:127.0.0.1]",
      "[::ffff:7f00:1]",
      "[::ffff:192.168.1.1]",
      "[::127.0.0.1]",
      "[::a00:1]",
      "[64:ff9b::127.0.0.1]",
      "[64:ff9b::a9fe:a9fe]",
      "[::ffff:192.0.0.8]",
      "[2002:7f00:1::]",
      "[2002:c0a8:101::1]",
  };
  for (const char* host : refused) {
    for (const char* scheme : {"http://", "https://"}) {
      const std::string url = std::string(scheme) + host + ":8080/a.png";
      Error err = guardSSRF(url);
      ASSERT_FALSE(err.ok()) << url;
      EXPECT_EQ(err.message(), kDeny) << url;
    }
  }
  const char* passed[] = {
      "example.com",
      "mylocal",
      "local.example.com",
      "internal.example.com",
      "localhost.example.com",
      "8.8.8.8",
      "1.0.0.0",
      "9.255.255.255",
      "11.0.0.0",
      "100.63.255.255",
      "100.128.0.1",
      "126.255.255.255",
      "128.0.0.1",
      "169.253.0.1",
      "172.15.255.255",
      "172.32.0.1",
      "191.255.255.255",
      "192.0.1.0",
      "192.167.255.255",
      "192.169.0.1",
      "198.17.255.255",
      "198.20.0.1",
      "224.0.1.1",
      "239.255.255.255",
      "[2001:db7:ffff::1]",
      "[2001:db9::1]",
      "[2606:4700::1111]",
      "[fbff::1]",
      "[ff05::1]",
      "[ff0e::1]",
      "[::ffff:8.8.8.8]",
      "192.0.0.9",
      "192.31.196.1",
      "[2001:1::1]",
      "[2001:3::1]",
      "[2001:20::1]",
      "[2001:200::1]",
      "[64:ff9b::808:808]",
      "[2002:808:808::]",
  };
  for (const char* host : passed) {
    const std::string url = std::string("https://") + host + "/a.png";
    EXPECT_TRUE(guardSSRF(url).ok()) << url << ": " << guardSSRF(url).message();
  }
}

// Every row of the special-purpose table, at its first and its last address
// and just outside it: inside, the row's verdict (unless a longer row holds
// the address); just outside, not this row's. IPv6 rows whose addresses carry
// an IPv4 address are judged by that address (the test above).
TEST(OutboundGuardTest, EveryRowOfTheSpecialPurposeTableIsHeld) {
  const std::vector<SpecialRange>& rows = SpecialPurposeRanges();
  auto longest = [&](const IPBytes& ip) -> const SpecialRange* {
    const SpecialRange* best = nullptr;
    for (const SpecialRange& r : rows) {
      if (r.net.len != ip.len) continue;
      bool in = true;
      for (int bit = 0; bit < r.bits && in; ++bit) {
        const int byte = bit / 8, shift = 7 - bit % 8;
        in = ((ip.bytes[byte] >> shift) & 1) == ((r.net.bytes[byte] >> shift) & 1);
      }
      if (in && (best == nullptr || r.bits > best->bits)) best = &r;
    }
    return best;
  };
  auto carriesIPv4 = [](const IPBytes& ip) {
    const uint8_t* b = ip.bytes.data();
    bool zero = true, mapped = b[10] == 0xff && b[11] == 0xff;
    for (int i = 0; i < 12; ++i) zero = zero && b[i] == 0;
    for (int i = 0; i < 10; ++i) mapped = mapped && b[i] == 0;
    const bool nat64 = b[0] == 0 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b && b[4] == 0 && b[5] == 0 &&
                       b[6] == 0 && b[7] == 0 && b[8] == 0 && b[9] == 0 && b[10] == 0 && b[11] == 0;
    return ip.len == 16 && (zero || mapped || nat64 || (b[0] == 0x20 && b[1] == 0x02));
  };
  auto step = [](IPBytes ip, int dir) {  // the next (+1) or previous (-1) address
    for (int i = static_cast<int>(ip.len) - 1; i >= 0; --i) {
      const int v = ip.bytes[i] + dir;
      ip.bytes[i] = static_cast<uint8_t>(v & 0xff);
      if (v >= 0 && v <= 0xff) break;
    }
    return ip;
  };
  ASSERT_GT(rows.size(), 40u);
  for (const SpecialRange& r : rows) {
    IPBytes first = r.net, last = r.net;
    for (size_t bit = r.bits; bit < r.net.len * 8; ++bit) {
      first.bytes[bit / 8] &= static_cast<uint8_t>(~(1u << (7 - bit % 8)));
      last.bytes[bit / 8] |= static_cast<uint8_t>(1u << (7 - bit % 8));
    }
    for (const IPBytes& ip : {first, last}) {
      if (carriesIPv4(ip) || longest(ip) != &r) continue;
      EXPECT_EQ(isBlockedIP(ip), !r.global) << r.name << " " << r.bits;
    }
    for (const IPBytes& ip : {step(first, -1), step(last, +1)}) {
      if (carriesIPv4(ip)) continue;
      const SpecialRange* other = longest(ip);
      if (other == &r) continue;  // wrapped around the address space
      const bool want = other != nullptr && !other->global;
      if ((ip.len == 16 && ip.bytes[0] == 0xff)) continue;  // multicast scopes, above
      EXPECT_EQ(isBlockedIP(ip), want) << "beside " << r.name << " " << r.bits;
    }
  }
}

TEST(OutboundGuardTest, RefusesOtherSchemesAndAddressesWithoutAHost) {
  struct Case {
    const char* address;
    const char* want;
  } cases[] = {
      {"ftp://example.com/a.png", "拒绝非 http(s) 地址"},
      {"file:///etc/passwd", "拒绝非 http(s) 地址"},
      {"gopher://example.com/", "拒绝非 http(s) 地址"},
      {"HTTP://example.com/a.png", ""},  // the parser lower-cases the scheme
      {"not a url", "无效地址"},
      {"", "无效地址"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(guardSSRF(c.address).message(), c.want) << c.address;
  }
  // A URL without a host is refused, whether the parser or the host check
  // says so.
  for (const char* address : {"http://", "https://:80/a.png"}) {
    const std::string text = guardSSRF(address).message();
    EXPECT_TRUE(text == "无效主机" || text == "无效地址") << address << ": " << text;
  }
}

TEST(OutboundGuardTest, ParsesOnlyPlainIPLiterals) {
  EXPECT_EQ(ParseIPLiteral("203.0.113.7")->len, 4u);
  EXPECT_EQ(ParseIPLiteral("fe80::1%eth0")->len, 16u);
  for (const char* text : {"2130706433", "0x7f.0.0.1", "127.1", "0177.0.0.1", "example.com", "", "1.2.3.4.5"}) {
    EXPECT_FALSE(ParseIPLiteral(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace qel
