/*
 * Checks the text that xlsxFormatNumber gives for a number, a format code and a date system, using
 * tables of cases that each hold the input and the exact expected string. One table covers plain
 * numbers, the other dates and times. At the end, codes from xlsxBuiltinFormat go through the same
 * function, so the id lookup and the formatting are tested together.
 */
#include "service/import/xlsx_format.h"

#include <gtest/gtest.h>

namespace qel {
namespace {

// Ties round away from zero: 2.5 gives 3 and 0.125 gives 0.13, where rounding half to even would
// give 2 and 0.12. A negative section takes over the sign, so -1234 under "(#,##0)" shows no minus
// of its own. A comma after the last digit divides by 1000: 1234567 becomes 1234.567 and shows as
// 1,235. "##0.0E+0" keeps the exponent a multiple of three, hence 12.3E+3.
TEST(XlsxFormat, NumbersAsTheWorkbookShowsThem) {
  struct Case {
    double v;
    const char* code;
    const char* want;
  } cases[] = {
      {0.30000000000000004, "General", "0.3"},
      {42, "General", "42"},
      {-3.5, "General", "-3.5"},
      {1.5e20, "General", "1.5E+20"},
      {1234567.891, "0", "1234568"},
      {2.5, "0", "3"},
      {3.14159, "0.00", "3.14"},
      {0.125, "0.00", "0.13"},
      {1234567.891, "#,##0", "1,234,568"},
      {1234567.891, "#,##0.00", "1,234,567.89"},
      {-1234.5, "#,##0.00", "-1,234.50"},
      {0, "#,##0", "0"},
      {0.5, "#.##", ".5"},
      {42, "00000", "00042"},
      {0.256, "0%", "26%"},
      {0.25678, "0.00%", "25.68%"},
      {12345.678, "0.00E+00", "1.23E+04"},
      {0.000123, "0.00E+00", "1.23E-04"},
      {12345, "##0.0E+0", "12.3E+3"},
      {1234.5, "\"¥\"#,##0.00", "¥1,234.50"},
      {1234.5, "[$¥-804]#,##0.00", "¥1,234.50"},
      {-1234.5, "\"¥\"#,##0.00;[Red]\"¥\"\\-#,##0.00", "¥-1,234.50"},
      {-1234, "#,##0 ;(#,##0)", "(1,234)"},
      {1234, "#,##0 ;(#,##0)", "1,234 "},
      {0, "0.00;-0.00;\"-\"", "-"},
      {12, "0\" 件\"", "12 件"},
      {1234567, "#,##0,\"千\"", "1,235千"},
      {150, "[>100]\"大\";[<=100]\"小\"", "大"},
      {0.5, "# ?/?", "1/2"},
      {2.75, "# ?/?", "2 3/4"},
      {3, "# ?/?", "3"},
      {12.5, "@", "12.5"},
      {7, "0;-0;0;@", "7"},
  };
  for (const Case& c : cases) EXPECT_EQ(xlsxFormatNumber(c.v, c.code, false), c.want) << c.code << " " << c.v;
}

// Serial 60 must give 1900-02-29, a day that never existed but that the 1900 system counts;
// serials from 61 on depend on it being there. A negative serial has no date and comes back as the
// plain number.
TEST(XlsxFormat, DatesAndTimesInBothSystems) {
  // 45356.6 is 2024-03-05 14:24 in the 1900 system; 1462 days less in 1904.
  struct Case {
    double v;
    bool d1904;
    const char* code;
    const char* want;
  } cases[] = {
      {45356.6, false, "yyyy-mm-dd hh:mm:ss", "2024-03-05 14:24:00"},
      {43894.6, true, "yyyy-mm-dd hh:mm:ss", "2024-03-05 14:24:00"},
      {45356, false, "yyyy/m/d", "2024/3/5"},
      {45356, false, "yyyy\"年\"m\"月\"d\"日\"", "2024年3月5日"},
      {45356, false, "m\"月\"d\"日\"", "3月5日"},
      {45356, false, "d-mmm-yy", "5-Mar-24"},
      {45356, false, "mmmm d, yyyy dddd", "March 5, 2024 Tuesday"},
      {45356, false, "yyyy-mm-dd aaaa", "2024-03-05 星期二"},
      {45356.6, false, "h:mm AM/PM", "2:24 PM"},
      {45356.25, false, "上午/下午h\"时\"mm\"分\"", "上午6时00分"},
      {0.5 + 1.0 / 86400 * 1.25, false, "hh:mm:ss.00", "12:00:01.25"},
      {1.5, false, "[h]:mm:ss", "36:00:00"},
      {0.0416666, false, "mm:ss", "00:00"},
      {0.99999999, false, "h:mm:ss", "0:00:00"},
      {1, false, "yyyy-mm-dd", "1900-01-01"},
      {60, false, "yyyy-mm-dd", "1900-02-29"},
      {61, false, "yyyy-mm-dd", "1900-03-01"},
      {0, true, "yyyy-mm-dd", "1904-01-01"},
      {-1, false, "yyyy-mm-dd", "-1"},
  };
  // Time is rounded to the smallest unit shown before it is split up. 0.0416666 of a day is
  // 3599.994 seconds, which becomes 3600, so "mm:ss" shows 00:00 and not 59:59 or 59:60.
  for (const Case& c : cases) {
    EXPECT_EQ(xlsxFormatNumber(c.v, c.code, c.d1904), c.want) << c.code << " " << c.v << (c.d1904 ? " 1904" : "");
  }
  EXPECT_EQ(xlsxFormatNumber(45356, xlsxBuiltinFormat(14), false), "2024/3/5");
  EXPECT_EQ(xlsxFormatNumber(45356.6, xlsxBuiltinFormat(22), false), "2024/3/5 14:24");
  EXPECT_EQ(xlsxFormatNumber(0.6, xlsxBuiltinFormat(21), false), "14:24:00");
  EXPECT_EQ(xlsxFormatNumber(45356, xlsxBuiltinFormat(31), false), "2024年3月5日");
  EXPECT_EQ(xlsxFormatNumber(1234.5, xlsxBuiltinFormat(4), false), "1,234.50");
}

}  // namespace
}  // namespace qel
