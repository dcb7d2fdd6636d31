/*
 * Finds the qpdf module's function table at run time by file and symbol name, and keeps the
 * outcome for the life of the process.
 */
#include "service/import/qpdf_module.h"

#include "common/logger.h"
#include "common/module_path.h"

namespace qel {

namespace {

constexpr const char* kQpdfModuleName = "qel-pdf.so";
// Must equal the name of the extern "C" function in the header; the compiler cannot check this
// string.
constexpr const char* kQpdfModuleEntry = "qel_qpdf_module";

}  // namespace

const QpdfModuleApi* QpdfModule() {
  // The static's initialiser runs once even when threads race here, and a null is kept too, so a
  // failed load is not retried.
  static const QpdfModuleApi* api = []() -> const QpdfModuleApi* {
    const std::string path = ModuleBesideExecutable(kQpdfModuleName);
    std::string why;
    using Entry = const QpdfModuleApi* (*)();
    auto entry = reinterpret_cast<Entry>(LoadModuleEntry(path, kQpdfModuleEntry, &why));
    if (entry == nullptr) {
      QLOG("pdf: cannot load %s: %s", path, why);
      return nullptr;
    }
    return entry();
  }();
  return api;
}

std::string QpdfModuleMissing() { return "the PDF module " + std::string(kQpdfModuleName) + " cannot be loaded"; }

}  // namespace qel
