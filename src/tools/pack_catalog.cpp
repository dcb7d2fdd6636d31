// Build tool: checks the message catalogue and the translation table and
// packs both into the blob that localize/catalog.cpp reads in place
// (localize/catalog_format.h). A broken file stops the build here.
//
//   qel_pack_catalog <messages.json> <translations.json> <out.blob>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "localize/catalog_format.h"
#include "localize/catalog_parse.h"
#include "tools/read_file.h"

using qel::tools::ReadFile;

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <messages.json> <translations.json> <out.blob>\n", argv[0]);
    return 2;
  }
  std::string messages_json, translations_json;
  if (!ReadFile(argv[1], &messages_json) || !ReadFile(argv[2], &translations_json)) {
    std::fprintf(stderr, "%s: cannot read %s or %s\n", argv[0], argv[1], argv[2]);
    return 1;
  }
  auto entries = qel::catalog::ParseMessagesJson(messages_json);
  if (!entries.ok()) {
    std::fprintf(stderr, "%s: %s\n", argv[1], entries.error().message().c_str());
    return 1;
  }
  auto rows = qel::catalog::ParseTranslationsJson(translations_json);
  if (!rows.ok()) {
    std::fprintf(stderr, "%s: %s\n", argv[2], rows.error().message().c_str());
    return 1;
  }
  const std::string blob = qel::catalog::PackCatalogue(*entries, *rows);
  if (blob.empty()) {
    std::fprintf(stderr, "%s: the catalogue does not pack (repeated ids or too large)\n", argv[0]);
    return 1;
  }
  std::ofstream out(argv[3], std::ios::binary | std::ios::trunc);
  out.write(blob.data(), static_cast<std::streamsize>(blob.size()));
  out.close();
  if (!out) {
    std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[3]);
    return 1;
  }
  return 0;
}
