#include "cmd/root.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <iostream>

#include "cmd/commands.h"
#include "common/fileio.h"
#include "common/locale.h"
#include "common/logger.h"
#include "common/recent_vaults.h"
#include "common/samplevault.h"
#include "common/vault_paths.h"

namespace qel {

namespace {

// Written once by Execute before any command runs; read-only afterwards.
Options* g_options = nullptr;
Flags* g_flags = nullptr;

std::string StartupLocale() {
  std::string saved = SavedLocale();
  if (!saved.empty()) return NormalizeLocale(saved);
  if (!GetFlags().lang.empty()) return NormalizeLocale(GetFlags().lang);
  return SystemLocale();
}

Result<std::string> ResolveStartupVault() {
  Result<std::string> root = ResolveVaultRoot(GetFlags().vault);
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

// Runs before every command; never fails a command.
void StartupHook() {
  InitLogger();
  Result<std::string> root = ResolveStartupVault();
  if (!root.ok()) {
    QLOG("vault: not yet configured (%v)", root.error());
    return;
  }
  SetupVault(*root);
  QLOG("vault: %s", *root);
}

void ReportFailure(const std::string& text) { QLOG("command failed: %s", text); }

}  // namespace

const Options& GetOptions() {
  static const Options empty;
  return g_options ? *g_options : empty;
}

const Flags& GetFlags() {
  static const Flags empty;
  return g_flags ? *g_flags : empty;
}

int Execute(Options options, int argc, char** argv) {
  g_options = new Options(std::move(options));
  g_flags = new Flags();
  SetProcessArgs(argc, argv);
  Flags& flags = *g_flags;

  CLI::App app{"Orvel Razo: a local-first personal knowledge base over a folder of Markdown documents", "qel"};
  app.fallthrough(true);  // persistent flags are accepted after the sub-command too
  app.require_subcommand(0, 1);
  app.add_option("-v,--vault", flags.vault,
                 "资料库(vault)根目录路径；缺省依次尝试 QEL_VAULT 环境变量、上次记住的路径，首次运行则打开自带的示例仓库");
  app.add_option("--lang", flags.lang, "Initial UI language (zh-CN or en-US); saved preference takes precedence");

  CLI::App* desktop = app.add_subcommand("desktop", "以原生桌面窗口启动（回环随机端口 + 系统 WebView）");
  CLI::App* server = app.add_subcommand("server", "启动知识库 HTTP 服务");
  server->add_option("-p,--port", flags.port, "HTTP 端口")->capture_default_str();
  CLI::App* ai = app.add_subcommand("ai", "调用已配置的大模型进行一次问答（用于验证 AI 链路）");
  ai->add_option("prompt", flags.ai_args, "prompt")->required()->expected(1, -1);

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    ReportFailure(e.what());
    return 1;
  }

  StartupHook();

  Error err;
  if (ai->parsed()) return RunAI(flags.ai_args);
  if (server->parsed()) {
    err = RunServer();
  } else {
    (void)desktop;  // no sub-command runs the desktop command too
    err = RunDesktop();
  }
  if (err) {
    ReportFailure(err.message());
    return 1;
  }
  return 0;
}

}  // namespace qel
