#include "service/vault/statefile.h"

#include <exception>
#include <nlohmann/json.hpp>
#include <string_view>

#include "common/fileio.h"
#include "common/jsonutil.h"
#include "common/pathutil.h"

namespace qel {

namespace {

template <typename Json>
Error ReadInto(const std::string& path, Json* value) {
  Result<std::string> text = ReadFile(path);
  if (!text.ok()) return text.error();
  try {
    *value = Json::parse(*text);
  } catch (const std::exception& e) {
    return Errorf("parse state file %s: %w", path, Error::New(e.what()));
  }
  return Error();
}

// Names the step of WriteFileAtomic that failed, from the action its cause
// begins with ("open <temp>: ...", "rename <temp> <path>: ...").
Error WrapWriteError(const std::string& path, const Error& err) {
  const std::string& action = err.cause().message();
  const std::string dir_sync = "sync " + DirName(path) + ":";
  std::string_view label = "write state file";
  if (action.starts_with("open ")) {
    label = "create state temp";
  } else if (action.starts_with("write ")) {
    label = "write state temp";
  } else if (action.starts_with(dir_sync)) {
    label = "sync state dir";
  } else if (action.starts_with("sync ")) {
    label = "sync state temp";
  } else if (action.starts_with("close ")) {
    label = "close state temp";
  } else if (action.starts_with("rename ")) {
    label = "rename state temp";
  }
  return Errorf("%s: %w", label, err);
}

Error WriteText(const std::string& path, std::string text) {
  text += '\n';
  if (Error err = EnsureDir(DirName(path), 0755)) return Errorf("create state dir: %w", err);
  // WriteFileAtomic flushes the temporary file to the disk before the
  // rename, so a crash right after it cannot leave an empty state file.
  if (Error err = WriteFileAtomic(path, text, 0600)) return WrapWriteError(path, err);
  return Error();
}

}  // namespace

Error readJSONFile(const std::string& path, nlohmann::ordered_json* value) { return ReadInto(path, value); }

Error readJSONFile(const std::string& path, nlohmann::json* value) { return ReadInto(path, value); }

Error writeJSONFileAtomic(const std::string& path, const nlohmann::ordered_json& value) {
  return WriteText(path, DumpJSON(value, 2));
}

Error writeJSONFileAtomic(const std::string& path, const nlohmann::json& value) {
  return WriteText(path, DumpJSON(value, 2));
}

}  // namespace qel
