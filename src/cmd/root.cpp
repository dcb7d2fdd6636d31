#include "cmd/root.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <iostream>
#include <memory>
#include <string_view>

#include "cmd/commands.h"
#include "cmd/wiring.h"
#include "common/fileio.h"
#include "common/locale.h"
#include "common/logger.h"
#include "common/loopback.h"
#include "common/recent_vaults.h"
#include "common/samplevault.h"
#include "common/utf8.h"
#include "common/vault_paths.h"
#include "localize/catalog.h"
#include "service/vault/sample_seed.h"

namespace qel {

namespace {

// Written once by Execute before any command runs; read-only afterwards.
Options* g_options = nullptr;
Flags* g_flags = nullptr;
bool g_vault_named = false;

Result<std::string> ResolveStartupVault() {
  Result<ChosenVault> chosen = ChooseVaultRoot(GetFlags().vault);
  if (chosen.ok()) g_vault_named = chosen->named;
  Result<std::string> root = chosen.ok() ? Result<std::string>(chosen->root) : Result<std::string>(chosen.error());
  if (!root.ok()) {
    const std::string locale = StartupLocale();
    const FileTree& tree = locale == "en-US" ? GetOptions().SampleVaultEn : GetOptions().SampleVault;
    Result<std::string> sample = FirstRunSampleVaultForLocale(locale, tree);
    if (!sample.ok()) {
      return Errorf("%v; no sample vault to open instead: %w", root.error(), sample.error());
    }
    QLOG("[sample-vault] first run: opening the sample vault at %s", *sample);
    return sample;
  }
  // A sample vault whose folder has vanished is laid down again.
  if (std::string locale = SampleVaultLocale(*root); !locale.empty()) {
    const FileTree& tree = locale == "en-US" ? GetOptions().SampleVaultEn : GetOptions().SampleVault;
    Result<EnsuredSample> ensured = EnsureSampleVaultForLocale(locale, tree);
    if (!ensured.ok()) {
      if (IsError(ensured.error(), ErrNoSampleVault)) {
        QLOG("[sample-vault] %s is gone and this build carries no sample to lay down again; opening it empty", *root);
      } else {
        QLOG("[sample-vault] failed to lay %s down again: %v", *root, ensured.error());
      }
    } else if (ensured->seeded) {
      QLOG("[sample-vault] %s was missing; laid it down again", *root);
    }
  }
  return root;
}

// Runs before every command; never fails a command. `record_now`: a vault
// named on the command line joins the recent vaults at once (the ai
// command, which never opens it); otherwise once it opened.
void StartupHook(bool record_now) {
  InitLogger();
  Result<std::string> root = ResolveStartupVault();
  if (!root.ok()) {
    QLOG("vault: not yet configured (%v)", root.error());
    return;
  }
  if (record_now && g_vault_named) RecordVaultUse(*root);
  SetupVault(*root);
  QLOG("vault: %s", *root);
}

void ReportFailure(const std::string& text) { QLOG("command failed: %s", text); }

// What the parser refused, in the words of `locale`.
std::string ParseFailureText(const CLI::ParseError& e, CLI::App& app, const CLI::App* ai, const std::string& locale) {
  auto text = [&locale](std::string_view id) { return catalog::Value(id, locale); };
  if (dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr) {
    std::string args;
    for (const std::string& arg : app.remaining(true)) args += (args.empty() ? "" : " ") + arg;
    if (!args.empty()) return Sprintf(text("cli.error.unknown_arguments"), args);
  }
  if (dynamic_cast<const CLI::RequiredError*>(&e) != nullptr && ai->parsed()) return text("cli.error.ai_needs_prompt");
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&e) != nullptr) {
    // "--vault: 1 required TEXT missing": the option comes first.
    const std::string what = e.what();
    const size_t colon = what.find(':');
    if (colon != std::string::npos && what.starts_with("-")) {
      return Sprintf(text("cli.error.missing_value"), what.substr(0, colon));
    }
  }
  return Sprintf(text("cli.error.command_line"), e.what());
}

// The --lang value as the command line gives it ("--lang X" or "--lang=X"),
// read before the parser runs: the help texts are worded before parsing.
std::string LangArgument(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") break;
    if (arg == "--lang" && i + 1 < argc) return argv[i + 1];
    if (arg.starts_with("--lang=")) return std::string(arg.substr(7));
  }
  return "";
}

// The columns a terminal gives the text: two for an East Asian wide
// character, one for any other.
size_t Columns(std::string_view s) {
  size_t cols = 0;
  for (size_t i = 0; i < s.size();) {
    size_t len = 0;
    const char32_t r = utf8::DecodeRune(s.substr(i), &len);
    i += len;
    const bool wide = (r >= 0x1100 && r <= 0x115F) || (r >= 0x2E80 && r <= 0xA4CF) || (r >= 0xAC00 && r <= 0xD7A3) ||
                      (r >= 0xF900 && r <= 0xFAFF) || (r >= 0xFE30 && r <= 0xFE4F) || (r >= 0xFF00 && r <= 0xFF60) ||
                      (r >= 0xFFE0 && r <= 0xFFE6);
    cols += wide ? 2 : 1;
  }
  return cols;
}

// The parser pads the name column of its help to a number of bytes; a name
// with Chinese in it is narrower than its bytes, and its line gets the
// missing blanks, so every description starts in the same column.
std::string AlignHelpColumns(const std::string& help, size_t column) {
  std::string out;
  size_t start = 0;
  while (start < help.size()) {
    size_t end = help.find('\n', start);
    if (end == std::string::npos) end = help.size();
    std::string line = help.substr(start, end - start);
    if (line.starts_with("  ") && line.size() > column && line[column - 1] == ' ') {
      const size_t cols = Columns(std::string_view(line).substr(0, column));
      if (cols < column) line.insert(column, column - cols, ' ');
    }
    out += line;
    if (end < help.size()) out += '\n';
    start = end + 1;
  }
  return out;
}

// The help texts of the command line in the start-up locale, the parser's
// own words included. Sub-commands made afterwards take the same wording.
void WordHelp(CLI::App& app, const std::string& locale) {
  auto text = [&locale](std::string_view id) { return catalog::Value(id, locale); };
  auto words = std::make_shared<CLI::Formatter>();
  const std::string options = text("cli.help.options");
  words->label("Usage", text("cli.help.usage"));
  words->label("OPTIONS", utf8::AsciiUpper(options));
  words->label("SUBCOMMAND", text("cli.help.command"));
  words->label("SUBCOMMANDS", text("cli.help.command"));
  words->label("Positionals", text("cli.help.positionals"));
  words->label("REQUIRED", text("cli.help.required"));
  words->label("TEXT", text("cli.help.text"));
  app.formatter_fn([words](const CLI::App* a, std::string name, CLI::AppFormatMode mode) {
    return AlignHelpColumns(words->make_help(a, std::move(name), mode), words->get_column_width());
  });
  app.option_defaults()->group(options);
  app.set_help_flag("-h,--help", text("cli.help.help"));
}

}  // namespace

std::string StartupLocale() {
  std::string saved = SavedLocale();
  if (!saved.empty()) return NormalizeLocale(saved);
  if (!GetFlags().lang.empty()) return NormalizeLocale(GetFlags().lang);
  return SystemLocale();
}

bool StartupVaultNamed() { return g_vault_named; }

void TellCommandLine(const std::string& text) {
  std::fprintf(stderr, "qel: %s\n", text.c_str());
  std::fflush(stderr);
}

const Options& GetOptions() {
  static const Options empty;
  return g_options ? *g_options : empty;
}

const Flags& GetFlags() {
  static const Flags empty;
  return g_flags ? *g_flags : empty;
}

int Execute(Options options, int argc, char** argv) {
  WireServices();
  g_options = new Options(std::move(options));
  g_flags = new Flags();
  SetProcessArgs(argc, argv);
  Flags& flags = *g_flags;

  // Help is worded in the start-up locale, which --lang takes part in.
  flags.lang = LangArgument(argc, argv);
  const std::string locale = StartupLocale();
  auto text = [&locale](std::string_view id) { return catalog::Value(id, locale); };

  CLI::App app{text("cli.help.description"), "qel"};
  WordHelp(app, locale);
  app.fallthrough(true);  // persistent flags are accepted after the sub-command too
  app.require_subcommand(0, 1);
  app.add_option("-v,--vault", flags.vault, text("cli.help.vault"));
  app.add_option("--lang", flags.lang, text("cli.help.lang"));

  // A sub-command's own help flag is made before it takes the root's option
  // group: it is made again in that group.
  auto command = [&](const char* name, std::string_view help_id) {
    CLI::App* sub = app.add_subcommand(name, text(help_id))->group(text("cli.help.commands"));
    sub->set_help_flag("-h,--help", text("cli.help.help"));
    return sub;
  };
  CLI::App* desktop = command("desktop", "cli.help.desktop");
  CLI::App* server = command("server", "cli.help.server");
  server->add_option("-p,--port", flags.port, text("cli.help.port"))->capture_default_str();
  CLI::App* ai = command("ai", "cli.help.ai");
  ai->add_option("prompt", flags.ai_args, text("cli.help.prompt"))->required()->expected(1, -1);

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    // Said to the person at the terminal, not logged: nothing has started.
    TellCommandLine(ParseFailureText(e, app, ai, locale));
    return 1;
  }

  // The flags are checked, and the server's port taken, before the start-up
  // vault is resolved (which on a first run lays the sample vault down) or
  // opened: a port that cannot be served leaves nothing behind.
  LoopbackListener listener;
  if (server->parsed()) {
    Result<LoopbackListener> listening = ListenForServer(flags.port, locale);
    if (!listening.ok()) {
      TellCommandLine(listening.error().message());
      return 1;
    }
    listener = *listening;
  }

  StartupHook(ai->parsed());

  Error err;
  if (ai->parsed()) return RunAI(flags.ai_args);
  if (server->parsed()) {
    err = RunServer(listener);
  } else {
    (void)desktop;  // no sub-command runs the desktop command too
    return RunDesktop();
  }
  if (err) {
    ReportFailure(err.message());
    return 1;
  }
  return 0;
}

}  // namespace qel
