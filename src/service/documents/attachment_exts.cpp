/*
 * Tells whether an extension is in a fixed list of accepted ones, comparing a lower-cased copy
 * with the dot included.
 */
#include "service/documents/attachment_exts.h"

#include <algorithm>
#include <array>
#include <string>

namespace qel {

namespace {
constexpr std::array<std::string_view, 21> kAllowedAttachmentExts = {
    ".pdf",  ".zip", ".rar", ".7z", ".gz",   ".tar", ".doc", ".docx", ".xls", ".xlsx", ".ppt",
    ".pptx", ".txt", ".csv", ".md", ".json", ".log", ".mp3", ".mp4",  ".wav", ".m4a",
};
}  // namespace

bool IsAllowedAttachmentExt(std::string_view ext) {
  std::string lower(ext);
  // The unsigned char parameter matters: std::tolower is undefined for negative char values, which
  // non-ASCII bytes can be.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return std::find(kAllowedAttachmentExts.begin(), kAllowedAttachmentExts.end(), lower) != kAllowedAttachmentExts.end();
}

}  // namespace qel
