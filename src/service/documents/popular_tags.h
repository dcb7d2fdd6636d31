// The vault's most used tags, the vocabulary the AI tagging is offered
// (service/documents/docsummary.h asks for it before every summary).
//
// Each open vault keeps the counts behind the answer (per lower-case tag
// key, the documents that carry it and how many of them write it in each
// form) in its state, made by one read of every tagged row on first use and
// afterwards brought up to date from the log of tag changes that triggers
// on the documents table keep (models/document.h, ForEachDocTagChange): a
// call costs what changed since the last one, not what the vault holds.
// The counts follow only committed rows.
#ifndef QEL_SERVICE_DOCUMENTS_POPULAR_TAGS_H_
#define QEL_SERVICE_DOCUMENTS_POPULAR_TAGS_H_

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "service/vault/vault_session.h"

namespace qel {

// The vault's tags carried by at least min_docs documents, most used first
// (equal counts by lower-case key), at most n, leaving out a tag that only
// extends another popular one. Each comes in the form most of the documents
// carrying it write it (equal numbers: the lowest in byte order). Read
// failures give none.
std::vector<std::string> popularTags(const VaultSession& session, int min_docs, int n);

// Whether `key` (lower case) begins with a tag that `kept` says is one
// (given in lower case) followed by a blank or a Han character.
bool suffixedVariantOfKept(std::string_view key, const std::function<bool(const std::string&)>& kept);

}  // namespace qel

#endif  // QEL_SERVICE_DOCUMENTS_POPULAR_TAGS_H_
