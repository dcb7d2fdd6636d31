// The extensions accepted for attachment files (uploads and the files that
// an imported Markdown document links), lower case with the leading dot.
#ifndef QEL_SERVICE_DOCUMENTS_ATTACHMENT_EXTS_H_
#define QEL_SERVICE_DOCUMENTS_ATTACHMENT_EXTS_H_

#include <string_view>

namespace qel {

// True when `ext` (".PDF" and ".pdf" alike) is one of the 21 allowed ones.
bool IsAllowedAttachmentExt(std::string_view ext);

}  // namespace qel

#endif  // QEL_SERVICE_DOCUMENTS_ATTACHMENT_EXTS_H_
