// The unit tests' entry. A worker's command line (common/worker_process.h)
// runs that worker, as the executable's entry does, so that tests can start
// workers of their own executable; anything else runs the tests.
#include <gtest/gtest.h>

#include "common/worker_process.h"
#include "cmd/wiring.h"
#include "cmd/worker_test_jobs.h"

int main(int argc, char** argv) {
  if (qel::IsWorkerCommand(argc, argv)) return qel::RunWorkerMain(argc, argv, qel::TestWorkerJobs());
  qel::WireServices();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
