// The packed character-collection tables (cmake/CidMaps.cmake): Adobe's
// predefined CMaps, from the codes of a composite font's strings to CIDs,
// and the CID -> Unicode maps of the Adobe-GB1, -CNS1, -Japan1 and -Korea1
// collections. Read in place from the executable; the blob is checked once,
// on first use, and a damaged one reads as empty.
#ifndef QEL_PDFREADER_CID_TABLES_H_
#define QEL_PDFREADER_CID_TABLES_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/cidmap_format.h"

namespace qel::pdf::cid {

// The predefined CMap of that name, or none.
const cidmap::CMap* FindCMap(std::string_view name);

// The length (1 to 4) of the code at the start of s by the map's code space
// ranges (compared byte by byte); where none holds it, the length of a
// range whose first byte does, else 1. 0 only for an empty s.
size_t CodeLength(const cidmap::CMap& m, std::string_view s);

// The CID of one code (as CodeLength cut it), or none when the map leaves
// it out.
std::optional<uint32_t> Lookup(const cidmap::CMap& m, std::string_view code);

// The character a code of a Unicode CMap stands for (its form decoded), or
// none for a code that is not one character in that form or a map whose
// codes are not characters.
std::optional<char32_t> CodeCharacter(const cidmap::CMap& m, std::string_view code);

// The collection of a CIDSystemInfo: 0 to 3 for Adobe's GB1, CNS1, Japan1
// and Korea1 (cidmap::kOrderingNames), -1 for any other.
int OrderingIndex(std::string_view registry, std::string_view ordering);

// Appends the text of a CID of collection `ordering` as UTF-8; false,
// appending nothing, when the collection gives it none.
bool AppendText(int ordering, uint32_t cid, std::string& out);

// The licence of the tables, as the CMap files state it.
std::string_view Notice();

}  // namespace qel::pdf::cid

#endif  // QEL_PDFREADER_CID_TABLES_H_
