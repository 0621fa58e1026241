#pragma once
// How Git gets onto a machine that lacks it: the package-manager commands for each operating
// system and Linux distribution, and the hint for installing it by hand.

#include "agent/platform/program_call.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace cairnfield::git {

// The distribution id of an /etc/os-release text: the value of the first line that begins with
// "ID=", trimmed, with one pair of enclosing double or single quotes removed; empty when there
// is none.
std::string distributionId(std::string_view osRelease);

// The commands that install Git, in order: winget on Windows; Homebrew on macOS when it is
// present, else the Xcode command line tools; elsewhere the package manager of the distribution
// (apk, pacman, dnf, zypper), apt-get for any other or an unknown one.
std::vector<host::ProgramCall> gitInstallCommands(std::string_view os, std::string_view distributionId,
                                                  bool hasHomebrew);

// How the user can install Git by hand on the operating system.
std::string installHint(std::string_view os);

}  // namespace cairnfield::git
