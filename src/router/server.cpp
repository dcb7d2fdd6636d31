#include "router/server.h"

#include <unistd.h>

#include <utility>

#include "common/logger.h"
#include "common/module_path.h"
#include "router/server_module.h"

// A program that links the module's code in itself (the tests, the
// benchmarks) has the entry; the executable does not, and loads the module.
extern "C" const qel::HttpServerModuleApi* qel_http_module() __attribute__((weak));

namespace qel {

namespace {

constexpr const char* kHttpModuleName = "qel-http.so";
constexpr const char* kHttpModuleEntry = "qel_http_module";

struct LoadedModule {
  const HttpServerModuleApi* api = nullptr;
  std::string why;  // when it cannot be loaded
};

// Loaded once, on the first server made; never unloaded.
const LoadedModule& HttpModule() {
  static const LoadedModule loaded = [] {
    LoadedModule out;
    if (qel_http_module != nullptr) {
      out.api = qel_http_module();
      return out;
    }
    const std::string path = ModuleBesideExecutable(kHttpModuleName);
    using Entry = const HttpServerModuleApi* (*)();
    auto entry = reinterpret_cast<Entry>(LoadModuleEntry(path, kHttpModuleEntry, &out.why));
    if (entry == nullptr) {
      out.why = "cannot load the HTTP module " + path + ": " + out.why;
      QLOG("%s", out.why);
      return out;
    }
    out.api = entry();
    return out;
  }();
  return loaded;
}

}  // namespace

HttpServer::HttpServer(std::shared_ptr<const Router> router, ServerOptions options) {
  const LoadedModule& module = HttpModule();
  api_ = module.api;
  if (api_ == nullptr) {
    missing_ = Error::New(module.why);
    return;
  }
  core_ = api_->create(std::move(router), options);
}

HttpServer::~HttpServer() {
  if (core_ != nullptr) api_->destroy(core_);
}

Result<int> HttpServer::Bind(const std::string& host, int port) {
  if (core_ == nullptr) return missing_;
  return api_->bind(*core_, host, port);
}

Result<int> HttpServer::Adopt(int fd) {
  if (core_ == nullptr) {
    ::close(fd);
    return missing_;
  }
  return api_->adopt(*core_, fd);
}

Error HttpServer::Serve() {
  if (core_ == nullptr) return missing_;
  return api_->serve(*core_);
}

void HttpServer::Stop() {
  if (core_ != nullptr) api_->stop(*core_);
}

}  // namespace qel
