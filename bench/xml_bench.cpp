// The XML token reader of the Word and spreadsheet imports on a single huge
// token: a comment or an attribute of 8, 16 and 32 MiB read to its end (the
// time per MiB should stay the same as the token grows), and the readers of
// the two imports on files that carry one: parseDocx of a .docx whose
// word/document.xml holds a 32 MiB comment, readXLSX of an .xlsx whose
// worksheet holds one of 64 or 128 MiB (the archive reader's budget is
// 200 MiB). Medians of 5 repetitions; bytes/s is the rate over the token.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "common/xml_tokens.h"
#include "common/zip_test_support.h"
#include "service/import/docx.h"
#include "service/import/docx_test_support.h"
#include "service/import/xlsx.h"

using namespace qel;

namespace {

[[noreturn]] void Fail(const std::string& what) {
  std::cerr << "xml_bench: " << what << "\n";
  std::exit(1);
}

std::string HugeTokenXml(bool attribute, size_t mib) {
  const std::string big(mib << 20, 'x');
  if (attribute) return "<r><a/><b v=\"" + big + "\"/><c/></r>";
  return "<r><a/><!--" + big + "--><c/></r>";
}

void BM_XmlHugeToken(benchmark::State& state) {
  const bool attribute = state.range(0) == 1;
  const size_t mib = static_cast<size_t>(state.range(1));
  const std::string xml = HugeTokenXml(attribute, mib);
  for (auto _ : state) {
    XmlTokenReader r(xml);
    size_t tokens = 0;
    while (r.Next() != nullptr) ++tokens;
    if (r.error() || tokens != (attribute ? 8u : 6u)) Fail("the tokens did not come: " + r.error().message());
    benchmark::DoNotOptimize(tokens);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(xml.size()));
  state.SetLabel(attribute ? "attribute" : "comment");
}
BENCHMARK(BM_XmlHugeToken)
    ->ArgsProduct({{0, 1}, {8, 16, 32}})
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_DocxHugeComment(benchmark::State& state) {
  using namespace docx_test;
  DocxFixture f;
  f.body = P(R("before")) + "<!--" + std::string(32 << 20, 'x') + "-->" + P(R("after"));
  const std::string bytes = f.Build();
  for (auto _ : state) {
    Result<docxDoc> doc = parseDocx(bytes);
    if (!doc.ok() || doc->blocks.size() != 2) Fail("the document did not read");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (int64_t{32} << 20));
  state.SetLabel(std::to_string(bytes.size() / 1024) + " KB .docx");
}
BENCHMARK(BM_DocxHugeComment)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_XlsxHugeComment(benchmark::State& state) {
  const size_t mib = static_cast<size_t>(state.range(0));
  const std::string ns = R"( xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main")";
  const std::string bytes = MakeZip({
      {"xl/workbook.xml", "<workbook" + ns + R"(><sheets><sheet name="s" r:id="rId1"/></sheets></workbook>)"},
      {"xl/_rels/workbook.xml.rels",
       R"(<Relationships><Relationship Id="rId1" Type="w" Target="worksheets/sheet1.xml"/></Relationships>)"},
      {"xl/worksheets/sheet1.xml", "<worksheet" + ns + "><sheetData><row><c t=\"inlineStr\"><is><t>a</t></is></c></row><!--" +
                                       std::string(mib << 20, 'x') +
                                       "--><row><c t=\"inlineStr\"><is><t>b</t></is></c></row></sheetData></worksheet>"},
  });
  for (auto _ : state) {
    Result<std::vector<sheetTable>> tables = readXLSX(bytes);
    if (!tables.ok() || tables->size() != 1 || (*tables)[0].Rows.size() != 2) Fail("the workbook did not read");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(mib << 20));
  state.SetLabel(std::to_string(bytes.size() / 1024) + " KB .xlsx");
}
BENCHMARK(BM_XlsxHugeComment)->Arg(64)->Arg(128)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
