// How many imports parse at once. Reading a Word, spreadsheet or PDF file
// takes a core and, for a large file, hundreds of megabytes while it runs;
// the import routes take a slot for it, so that many uploads at once queue
// here instead of taking every core and the memory of the machine.
//
//   Result<ImportSlot> slot = AcquireImportSlot(req_ctx);
//   if (!slot.ok()) ...  // ErrImportBusy: answer 503; or the context's error
//
// The first slot taken sets the allocator to map large blocks apart, so
// that an import's buffers go back to the system when freed; when the last
// running import gives its slot back, what the allocator still keeps free
// past 32 MiB goes back too.
#ifndef QEL_SERVICE_IMPORT_IMPORT_GATE_H_
#define QEL_SERVICE_IMPORT_IMPORT_GATE_H_

#include <chrono>

#include "common/context.h"
#include "common/error.h"

namespace qel {

// How long an import waits for a slot before it is refused.
inline constexpr std::chrono::milliseconds kImportSlotWait{20'000};

// "imports: every slot is taken" (compare with IsError).
const Error& ErrImportBusy();

// A held slot; given back when it is destroyed.
class ImportSlot {
 public:
  ImportSlot(ImportSlot&& other) noexcept : held_(other.held_) { other.held_ = false; }
  ImportSlot& operator=(ImportSlot&& other) noexcept;
  ~ImportSlot();
  ImportSlot(const ImportSlot&) = delete;
  ImportSlot& operator=(const ImportSlot&) = delete;

 private:
  friend Result<ImportSlot> AcquireImportSlot(const Context&);
  ImportSlot() : held_(true) {}
  void Release();
  bool held_ = false;
};

// A slot, waiting up to kImportSlotWait for one to come free. Errors:
// ErrImportBusy after the wait, the context's error once it ends.
Result<ImportSlot> AcquireImportSlot(const Context& ctx);

}  // namespace qel

#endif  // QEL_SERVICE_IMPORT_IMPORT_GATE_H_
