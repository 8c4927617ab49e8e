// The songtool commands; each takes the arguments after its name.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qm::songtool {

using Args = std::vector<std::string>;

int runCheck(const Args& args);
int runInfo(const Args& args);
int runRender(const Args& args);
int runBuild(const Args& args);
int runDump(const Args& args);
int runPlay(const Args& args);
int runBank(const Args& args);
int runBankBuild(const Args& args);
int runColumns(const Args& args);
int runExport(const Args& args);
int runImport(const Args& args);

// Writes `bytes` to `path` whole or not at all; false after a message naming
// `command` on standard error.
bool writeWholeFile(const std::string& path, const std::vector<uint8_t>& bytes, const char* command);

// Dispatches argv (without the program name) to a command.
int runSongtool(const Args& args);

}  // namespace qm::songtool
