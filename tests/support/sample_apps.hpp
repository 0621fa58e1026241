#pragma once
// The sample projects that deploying tests commit and assign: a small Node.js application whose
// build writes a message both for the application and as a static single-page site.

#include "agent/records/project_config.hpp"

#include <filesystem>
#include <map>
#include <string>

namespace cairnfield::testing {

// The files of a commit of the sample: server.js (answers "/" with the built message and "/tag"
// with its project tag and port), build.js (writes message.txt to built.txt and dist/index.html,
// once `gate` exists when one is given) and message.txt.
std::map<std::string, std::string> sampleAppFiles(const std::string& message, const std::filesystem::path& gate = {});

// The files of a commit whose build fails with exit code 3.
std::map<std::string, std::string> failingBuildFiles();

// `config` as the sample's server project: working directory ".", the one domain `domain`, tools
// `node path:/usr`, no install script, `node build.js`, `node server.js` on `port`.
records::ProjectConfig sampleServerConfig(records::ProjectConfig config, const std::string& domain, int port);

// `config` as a static single-page site served from `dist`.
records::ProjectConfig sampleStaticConfig(records::ProjectConfig config);

// A free port on the loopback address.
int freePort();

}  // namespace cairnfield::testing
