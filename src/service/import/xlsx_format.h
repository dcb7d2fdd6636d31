// Number formats of spreadsheet cells: the text a workbook shows for a
// number under a cell's format code (Excel's format language): General,
// digit placeholders with thousands separators and scaling, percent,
// scientific notation, fractions, literal text, sections for positive,
// negative and zero values with conditions, currency and colour tags, and
// dates and times (1900 and 1904 date systems, elapsed hours, AM/PM and
// the Chinese 上午/下午, weekday and month names).
#ifndef QEL_SERVICE_IMPORT_XLSX_FORMAT_H_
#define QEL_SERVICE_IMPORT_XLSX_FORMAT_H_

#include <string>
#include <string_view>

namespace qel {

// The format code of a built-in number format id (0-49 and the Chinese
// ids 27-36, 50-58 as a Chinese Excel shows them); "General" for an id
// without one.
std::string_view xlsxBuiltinFormat(int id);

// The text of `value` under `code`; `date1904` picks the workbook's date
// system. A code that cannot be read falls back to General.
std::string xlsxFormatNumber(double value, std::string_view code, bool date1904);

// General: integers as they are, others to 15 significant digits, very
// large and very small values in scientific notation ("1.5E+20").
std::string xlsxGeneral(double value);

}  // namespace qel

#endif  // QEL_SERVICE_IMPORT_XLSX_FORMAT_H_
