/*
 * Errors are shared pointers to immutable records; a null pointer means no error, which the
 * accessors answer with empty strings or no cause. Wrapping links records into a chain that
 * IsError walks.
 */
#include "common/error.h"

namespace qel {

namespace {
// Never deleted, so the references handed out stay valid through process exit.
const std::string& EmptyString() {
  static const std::string* empty = new std::string();
  return *empty;
}
}  // namespace

Error Error::New(std::string text) { return Error(std::make_shared<const Rep>(Rep{std::move(text), {}, nullptr})); }

Error Error::WithCause(std::string text, std::string id, Error cause) {
  return Error(std::make_shared<const Rep>(Rep{std::move(text), std::move(id), std::move(cause.rep_)}));
}

const std::string& Error::message() const { return rep_ ? rep_->text : EmptyString(); }

const std::string& Error::id() const { return rep_ ? rep_->id : EmptyString(); }

Error Error::cause() const { return rep_ ? Error(rep_->cause) : Error(); }

bool IsError(const Error& err, const Error& target) {
  // No error matches only no error; the loop below compares failed errors alone and would answer
  // false.
  if (target.ok()) return err.ok();
  for (Error e = err; !e.ok(); e = e.cause()) {
    if (e == target) return true;
  }
  return false;
}

Error FormatError(std::string_view format, std::span<const FmtArg> args, std::string id) {
  int cause_index = -1;
  std::string text = FormatArgs(format, args, &cause_index);
  Error cause;
  // A negative index leaves the cause as no error, as does an argument that is not an Error.
  if (cause_index >= 0 && args[cause_index].kind() == FmtArg::Kind::kError) {
    cause = args[cause_index].as_error();
  }
  return Error::WithCause(std::move(text), std::move(id), std::move(cause));
}

}  // namespace qel
