/*
 * Calls libcurl through its ordinary names and checks that options, a failing request, a share and
 * a URL handle behave as the real library does.
 */
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>

namespace qel {
namespace {

// Reporting the full byte count tells libcurl the data was taken; a shorter count would fail the
// transfer.
size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

// Each kind of setter argument reaches libcurl as the type it reads: a
// value libcurl refuses is refused, one it takes is taken.
TEST(CurlLazyTest, SettersPassEachKindOfArgument) {
  CURL* h = curl_easy_init();
  ASSERT_NE(h, nullptr);
  curl_blob blob{const_cast<char*>("x"), 1, CURL_BLOB_COPY};
  EXPECT_EQ(curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 1500L), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(h, CURLOPT_SSLVERSION, 1000L), CURLE_BAD_FUNCTION_ARGUMENT);
  EXPECT_EQ(curl_easy_setopt(h, CURLOPT_URL, "http://127.0.0.1:1/"), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Discard), CURLE_OK);
  // 2^40 needs more than 32 bits, so it must travel as a curl_off_t.
  EXPECT_EQ(curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, curl_off_t{1} << 40), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, curl_off_t{-1}), CURLE_BAD_FUNCTION_ARGUMENT);
  EXPECT_EQ(curl_easy_setopt(h, CURLOPT_SSLCERT_BLOB, &blob), CURLE_OK);
  // Nothing listens on port 1: the request fails as a connection.
  EXPECT_EQ(curl_easy_perform(h), CURLE_COULDNT_CONNECT);
  char* url = nullptr;
  EXPECT_EQ(curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &url), CURLE_OK);
  // The string belongs to the handle, so it is read before the cleanup and not freed.
  EXPECT_STREQ(url, "http://127.0.0.1:1/");
  EXPECT_STREQ(curl_easy_strerror(CURLE_COULDNT_CONNECT), "Couldn't connect to server");
  curl_easy_cleanup(h);

  CURLSH* share = curl_share_init();
  ASSERT_NE(share, nullptr);
  EXPECT_EQ(curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS), CURLSHE_OK);
  // 999 names no kind of shared data; the option itself is known, so it is the argument that is
  // refused.
  EXPECT_EQ(curl_share_setopt(share, CURLSHOPT_SHARE, 999), CURLSHE_BAD_OPTION);
  EXPECT_EQ(curl_share_cleanup(share), CURLSHE_OK);

  CURLU* u = curl_url();
  ASSERT_NE(u, nullptr);
  ASSERT_EQ(curl_url_set(u, CURLUPART_URL, "https://example.org:8443/a", 0), CURLUE_OK);
  char* port = nullptr;
  ASSERT_EQ(curl_url_get(u, CURLUPART_PORT, &port, 0), CURLUE_OK);
  EXPECT_STREQ(port, "8443");
  // Unlike the effective URL, this string is the caller's to free.
  curl_free(port);
  curl_url_cleanup(u);
}

}  // namespace
}  // namespace qel
