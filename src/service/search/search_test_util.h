// What tests change of the hybrid search (service/search/search.h).
#ifndef QEL_SERVICE_SEARCH_SEARCH_TEST_UTIL_H_
#define QEL_SERVICE_SEARCH_SEARCH_TEST_UTIL_H_

#include <chrono>

namespace qel {

// Shortens the semantic half's limit, so that a test sees it cut; zero
// restores the 10 seconds.
void SetSemanticSearchLimitForTest(std::chrono::milliseconds limit);

}  // namespace qel

#endif  // QEL_SERVICE_SEARCH_SEARCH_TEST_UTIL_H_
