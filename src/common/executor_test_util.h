// What tests change of the process-wide executor (common/executor.h).
#ifndef QEL_COMMON_EXECUTOR_TEST_UTIL_H_
#define QEL_COMMON_EXECUTOR_TEST_UTIL_H_

#include <string>

#include "common/executor.h"

namespace qel {

// Drops later posts to BackgroundExecutor() and joins its workers. Defined
// in common/executor.cpp, beside the executor it ends.
void ShutdownBackgroundExecutor();

// Where a task that throws is reported (the default writes to stderr).
// Process-wide; nullptr restores the default.
void SetExecutorPanicLogger(void (*logger)(const std::string& message));

}  // namespace qel

#endif  // QEL_COMMON_EXECUTOR_TEST_UTIL_H_
