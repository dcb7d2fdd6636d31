// Prints the folder of the bench vault of N documents (1000, 10000 or
// 100000), writing it first when it is missing: `big_vault 100000`.
#include <cstdlib>
#include <iostream>

#include "big_vault.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: big_vault 1000|10000|100000\n";
    return 2;
  }
  std::cout << qel::bench::BigVault(std::atoi(argv[1])) << "\n";
  return 0;
}
