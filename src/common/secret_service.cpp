// The sealing key's home in the Secret Service, through libsecret.
//
// libsecret (with GLib and GIO under it) is loaded on the first lookup, not
// at start: most runs never seal anything, and loading those libraries
// would add a third to the start-up time. Where it cannot be loaded, no
// Secret Service answers and the key file serves instead.
#include <dlfcn.h>
#include <libsecret/secret.h>

#include <string>

#include "common/localsecret.h"

namespace qel {

namespace {

constexpr char kServiceName[] = "orvel-razo.local-secrets.v2";

// The item's attributes are the service name and the account; the schema
// name is checked too, so no other program's item matches.
const SecretSchema* KeySchema() {
  static const SecretSchema schema = {"org.orvelrazo.LocalSecrets",
                                      SECRET_SCHEMA_NONE,
                                      {
                                          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                      },
                                      0,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr};
  return &schema;
}

// The four calls used, from the library loaded once and never unloaded.
struct SecretAPI {
  decltype(&secret_password_lookup_sync) lookup = nullptr;
  decltype(&secret_password_store_sync) store = nullptr;
  decltype(&secret_password_free) free_password = nullptr;
  decltype(&g_error_free) free_error = nullptr;
  std::string load_error;  // why it is not available
};

const SecretAPI& API() {
  static const SecretAPI api = [] {
    SecretAPI a;
    void* lib = ::dlopen("libsecret-1.so.0", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      const char* why = ::dlerror();
      a.load_error = why != nullptr ? why : "cannot load libsecret-1.so.0";
      return a;
    }
    a.lookup = reinterpret_cast<decltype(a.lookup)>(::dlsym(lib, "secret_password_lookup_sync"));
    a.store = reinterpret_cast<decltype(a.store)>(::dlsym(lib, "secret_password_store_sync"));
    a.free_password = reinterpret_cast<decltype(a.free_password)>(::dlsym(lib, "secret_password_free"));
    a.free_error = reinterpret_cast<decltype(a.free_error)>(::dlsym(lib, "g_error_free"));
    if (!a.lookup || !a.store || !a.free_password || !a.free_error) {
      a = SecretAPI{};
      a.load_error = "libsecret-1.so.0 lacks the password calls";
    }
    return a;
  }();
  return api;
}

Error TakeError(GError* error) {
  Error err = Error::New(error != nullptr && error->message != nullptr ? error->message : "secret service error");
  if (error != nullptr) API().free_error(error);
  return err;
}

}  // namespace

KeyringReply SecretServiceLookup(const std::string& account) {
  const SecretAPI& api = API();
  KeyringReply reply;
  if (api.lookup == nullptr) {
    reply.status = KeyringReply::kUnavailable;
    reply.err = Error::New(api.load_error);
    return reply;
  }
  GError* error = nullptr;
  gchar* value = api.lookup(KeySchema(), nullptr, &error, "service", kServiceName, "account", account.c_str(), nullptr);
  if (error != nullptr) {
    reply.status = KeyringReply::kUnavailable;
    reply.err = TakeError(error);
  } else if (value == nullptr) {
    reply.status = KeyringReply::kNotFound;
  } else {
    reply.status = KeyringReply::kFound;
    reply.value = value;
  }
  if (value != nullptr) api.free_password(value);
  return reply;
}

Error SecretServiceStore(const std::string& account, const std::string& value) {
  const SecretAPI& api = API();
  if (api.store == nullptr) return Error::New(api.load_error);
  GError* error = nullptr;
  const std::string label = std::string(kServiceName) + ":" + account;
  gboolean ok = api.store(KeySchema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(), nullptr, &error,
                          "service", kServiceName, "account", account.c_str(), nullptr);
  if (!ok || error != nullptr) return TakeError(error);
  return Error();
}

}  // namespace qel
