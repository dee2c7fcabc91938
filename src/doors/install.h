// Install templates: what a few known door games look like once unpacked,
// and the preparation steps that set a fresh copy up for this board. Nothing
// here downloads anything; the configuration only names a template.
//
// Thread-safety: the functions keep no state of their own.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace quorvalis::doors {

using PrepareFunc =
    std::function<Error(const Context& ctx, const std::string& game_dir,
                        const std::string& bbs_name, const std::string& sysop_name)>;

struct InstallTemplate {
  std::string Game;
  std::map<std::string, std::string> ArchWords;  // machine architecture -> publisher's word
  std::string Archive;                           // "tar.gz" or "zip"
  std::string AssetPattern;                      // with "{arch}"; empty: none
  std::vector<std::string> Files;                // what the game must contain
  PrepareFunc Prepare;                           // empty: nothing to prepare
};

const std::vector<InstallTemplate>& InstallTemplates();

struct consoleStep {
  std::string Expect;
  std::string Send;
};

// Drives an interactive program on a pseudo-terminal through steps.
Error scriptConsole(const Context& ctx, const std::string& dir, const std::string& program,
                    const std::vector<consoleStep>& steps);
// Sets KEY value lines of a CTL file (CR LF line ends).
Error setCtlValues(const std::string& path, const std::map<std::string, std::string>& values);
// The first entry of dir named name ignoring case, as a full path.
std::optional<std::string> findCaseInsensitive(const std::string& dir, const std::string& name);

Error prepareImmortalBarons(const Context& ctx, const std::string& game_dir,
                            const std::string& bbs_name, const std::string& sysop_name);
Error prepareUsurper(const Context& ctx, const std::string& game_dir, const std::string& bbs_name,
                     const std::string& sysop_name);

// How long preparation programs may run.
inline constexpr std::chrono::seconds immortalBaronsLimit{60};
inline constexpr std::chrono::seconds usurperEditorLimit{120};

}  // namespace quorvalis::doors
