// The reply of the import routes: the failures' reasons follow the
// request's language.
#include "service/import/import_result.h"

#include <gtest/gtest.h>

#include "localize/catalog.h"

namespace qel {
namespace {

// One result is rendered once per locale and the reasons are compared by index, so the reply must
// keep the failures in the order they were pushed. The zh-CN reply gives each reason back as the
// importer made it. The en-US reply translates a catalogue text even behind a Get "address":
// prefix, and leaves HTTP 404 and a resolver's message alone.
TEST(ImportResultJSON, FailureReasonsInTheRequestsLanguage) {
  struct Case {
    std::string reason;  // as an importer makes it
    std::string en;      // for an English request
  } cases[] = {
      {catalog::NewError("service.error.deny_intranet_address_a4e706").message(), "Addresses on the local network are not allowed"},
      {"Get \"http://example.com/a.png\": " + catalog::NewError("service.error.too_much_redirection_80c62a").message(),
       "Get \"http://example.com/a.png\": Too many redirects"},
      {catalog::NewError("service.error.unsupported_image_format_such_as_wmf_emf_skipped_d098c7").message(),
       "Unsupported picture format (such as WMF or EMF); skipped"},
      {catalog::NewError("service.error.image_reference_cannot_be_resolved_f5a8fa").message(),
       "The picture reference cannot be resolved"},
      {"HTTP 404", "HTTP 404"},
      {"Get \"http://example.com/a.png\": Could not resolve host: example.com",
       "Get \"http://example.com/a.png\": Could not resolve host: example.com"},
  };
  ImportResult result;
  result.doc_path = "personal/post/a.md";
  result.action = "created";
  for (const Case& c : cases) result.failures.push_back({"u", c.reason});
  const nlohmann::ordered_json zh = ImportResultJSON(result, "zh-CN");
  const nlohmann::ordered_json en = ImportResultJSON(result, "en-US");
  // Ends the test on a size mismatch, because the loop reads both lists with the same index.
  ASSERT_EQ(en["failures"].size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(zh["failures"][i]["reason"], cases[i].reason) << i;
    EXPECT_EQ(en["failures"][i]["reason"], cases[i].en) << i;
  }
  // With the list emptied the member has to be null, not an empty array.
  result.failures.clear();
  EXPECT_TRUE(ImportResultJSON(result, "en-US")["failures"].is_null());
}

}  // namespace
}  // namespace qel
