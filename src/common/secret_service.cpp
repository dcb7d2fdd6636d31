// The sealing key's home in the Secret Service, through libsecret.
#include <libsecret/secret.h>

#include <string>

#include "common/localsecret.h"

namespace qel {

namespace {

constexpr char kServiceName[] = "orvel-razo.local-secrets.v2";

// The item's attributes are the service name and the account; the schema
// name is checked too, so no other program's item matches.
const SecretSchema* KeySchema() {
  static const SecretSchema schema = {
      "org.orvelrazo.LocalSecrets",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

Error TakeError(GError* error) {
  Error err = Error::New(error != nullptr && error->message != nullptr ? error->message
                                                                       : "secret service error");
  if (error != nullptr) g_error_free(error);
  return err;
}

}  // namespace

KeyringReply SecretServiceLookup(const std::string& account) {
  GError* error = nullptr;
  gchar* value = secret_password_lookup_sync(KeySchema(), nullptr, &error, "service", kServiceName,
                                             "account", account.c_str(), nullptr);
  KeyringReply reply;
  if (error != nullptr) {
    reply.status = KeyringReply::kUnavailable;
    reply.err = TakeError(error);
  } else if (value == nullptr) {
    reply.status = KeyringReply::kNotFound;
  } else {
    reply.status = KeyringReply::kFound;
    reply.value = value;
  }
  if (value != nullptr) secret_password_free(value);
  return reply;
}

Error SecretServiceStore(const std::string& account, const std::string& value) {
  GError* error = nullptr;
  const std::string label = std::string(kServiceName) + ":" + account;
  gboolean ok = secret_password_store_sync(KeySchema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                           value.c_str(), nullptr, &error, "service", kServiceName,
                                           "account", account.c_str(), nullptr);
  if (!ok || error != nullptr) return TakeError(error);
  return Error();
}

}  // namespace qel
