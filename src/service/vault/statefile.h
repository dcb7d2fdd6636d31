// Small JSON state files kept in the vault (folder order files, tag
// sidecars, the favourites), written so that a reader or a crash never sees
// half a file.
//
// A state file is the value's JSON text, indented by two spaces, with one
// line feed at the end; "<", ">" and "&" inside strings are written as
// \u003c, \u003e and \u0026. Members keep the order of an ordered_json, so
// a caller that builds one from its record's fields in order gets them in
// that order.
//
// No lock here: a caller that reads, changes and writes one file serialises
// that itself. Two writers racing on one file each write their own temporary
// file; the file then holds one complete version, the last moved into place.
#ifndef QEL_SERVICE_VAULT_STATEFILE_H_
#define QEL_SERVICE_VAULT_STATEFILE_H_

#include <nlohmann/json_fwd.hpp>
#include <string>

#include "common/error.h"

namespace qel {

// Reads and decodes the file at `path` into *value. An error of the read is
// returned unchanged (a missing file satisfies IsError(err, kErrNotExist),
// which callers take as an empty state); a decoding error reads
// "parse state file <path>: <cause>". *value is changed only on success.
Error readJSONFile(const std::string& path, nlohmann::ordered_json* value);
Error readJSONFile(const std::string& path, nlohmann::json* value);

// Replaces the file at `path` with the JSON text of `value` in one step,
// creating its folder and parents (mode 0755) when missing: a temporary
// file in that folder, written, flushed to the disk, then renamed over the
// target. The file is readable and writable by the owner only (0600). On
// any failure the previous file is untouched and no temporary file is left.
// Errors: "create state dir: %w", then, by the step that failed,
// "create state temp: %w", "write state temp: %w", "sync state temp: %w",
// "close state temp: %w", "rename state temp: %w", or "sync state dir: %w"
// (only then is the new file already in place).
Error writeJSONFileAtomic(const std::string& path, const nlohmann::ordered_json& value);
Error writeJSONFileAtomic(const std::string& path, const nlohmann::json& value);

}  // namespace qel

#endif  // QEL_SERVICE_VAULT_STATEFILE_H_
