// The command line: the root command, its persistent flags, the start-up
// hook that runs before every command, and Execute.
#ifndef QEL_CMD_ROOT_H_
#define QEL_CMD_ROOT_H_

#include <string>
#include <vector>

#include "common/file_tree.h"

namespace qel {

// What the entry hands the command runner; fixed for the life of the process.
struct Options {
  FileTree WebAssets;            // the front end, rooted at the build's static/
  bool WebAssetsOnDisk = false;  // serve the front end from the project folder
  FileTree SampleVault;          // Chinese sample vault (may be absent)
  FileTree SampleVaultEn;        // English sample vault (may be absent)
};

// Flag values after parsing; fixed once a command runs.
struct Flags {
  std::string vault;                 // --vault / -v
  std::string lang;                  // --lang
  std::string port = "8092";         // server --port / -p
  std::vector<std::string> ai_args;  // ai [prompt...]
};

const Options& GetOptions();
const Flags& GetFlags();

// The language of the command line's own words (help, refusals, notices):
// the saved interface language, else --lang, else the system's locale.
std::string StartupLocale();

// Whether the start-up vault was named by --vault or QEL_VAULT. Such a vault
// joins the recent vaults once it opened (or is held by another process),
// never when it cannot be opened; the ai command, which never opens it,
// records it at once.
bool StartupVaultNamed();

// Writes "qel: <text>" and a line end to standard error: what the command
// line says to the person who typed it, in StartupLocale().
void TellCommandLine(const std::string& text);

// Parses argv, runs the start-up hook and the chosen command. Returns the
// process's exit status: 1 after "command failed: ..." or a command's own
// failure.
int Execute(Options options, int argc, char** argv);

}  // namespace qel

#endif  // QEL_CMD_ROOT_H_
