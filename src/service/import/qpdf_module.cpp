#include "service/import/qpdf_module.h"

#include <dlfcn.h>

#include "common/logger.h"
#include "common/module_path.h"

namespace qel {

namespace {

constexpr const char* kQpdfModuleName = "qel-pdf.so";
constexpr const char* kQpdfModuleEntry = "qel_qpdf_module";

}  // namespace

const QpdfModuleApi* QpdfModule() {
  static const QpdfModuleApi* api = []() -> const QpdfModuleApi* {
    const std::string path = ModuleBesideExecutable(kQpdfModuleName);
    void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    using Entry = const QpdfModuleApi* (*)();
    Entry entry = module ? reinterpret_cast<Entry>(::dlsym(module, kQpdfModuleEntry)) : nullptr;
    if (entry == nullptr) {
      const char* why = ::dlerror();
      QLOG("pdf: cannot load %s: %s", path, why != nullptr ? why : "no entry");
      return nullptr;
    }
    return entry();
  }();
  return api;
}

std::string QpdfModuleMissing() { return "the PDF module " + std::string(kQpdfModuleName) + " cannot be loaded"; }

}  // namespace qel
