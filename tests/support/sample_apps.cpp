/*
 * Supplies the sample project as file contents and matching configurations. The build script turns
 * message.txt into built.txt, which the server script answers with, and dist/index.html, which the
 * static configuration points at, so one commit serves both kinds of project.
 */
#include "tests/support/sample_apps.hpp"

#include "agent/base/json.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace cairnfield::testing {
namespace {

// Reads built.txt once, before it listens: without a finished build the process fails at start,
// and a later build shows only after a restart.
constexpr const char* kServerJs = R"(const http = require('http');
const fs = require('fs');
const body = fs.readFileSync('built.txt', 'utf8');
http.createServer((req, res) => {
  res.end(req.url === '/tag' ? process.env.CAIRNFIELD_PROJECT_ID + ' ' + process.env.PORT : body);
}).listen(Number(process.env.PORT), '127.0.0.1');
)";

std::string buildJs(const std::filesystem::path& gate) {
  // The gate goes in as a JSON string, so quotes and backslashes in the path stay valid
  // JavaScript. An empty path becomes a falsy string and the build does not wait; otherwise it
  // looks again every 20 ms, without a time limit.
  return "const fs = require('fs');\n"
         "const gate = " +
         Json(gate.string()).dump() +
         ";\n"
         "console.log('building');\n"
         "const finish = () => {\n"
         "  if (gate && !fs.existsSync(gate)) return setTimeout(finish, 20);\n"
         "  const message = fs.readFileSync('message.txt', 'utf8');\n"
         "  fs.writeFileSync('built.txt', message);\n"
         "  fs.mkdirSync('dist', {recursive: true});\n"
         "  fs.writeFileSync('dist/index.html', message);\n"
         "};\n"
         "finish();\n";
}

}  // namespace

std::map<std::string, std::string> sampleAppFiles(const std::string& message, const std::filesystem::path& gate) {
  return {{"server.js", kServerJs}, {"build.js", buildJs(gate)}, {"message.txt", message}};
}

std::map<std::string, std::string> failingBuildFiles() {
  return {{"build.js", "console.log('broken'); process.exit(3);\n"}};
}

records::ProjectConfig sampleServerConfig(records::ProjectConfig config, const std::string& domain, int port) {
  config.cwd = ".";
  config.domains = {domain};
  config.tools = "node path:/usr\n";
  config.installScript = "";
  config.buildScript = "node build.js";
  config.port = static_cast<double>(port);
  config.settings = records::ServerSettings{"node server.js"};
  return config;
}

// Replaces only the port and the settings, so the working directory, domains and build script come
// from the `config` passed in.
records::ProjectConfig sampleStaticConfig(records::ProjectConfig config) {
  config.port = records::Nullable<double>();
  config.settings = records::StaticSettings{true, "dist"};
  return config;
}

int freePort() {
  boost::asio::io_context context;
  // Port 0 makes the system pick an unused port; the acceptor closes on return, which leaves the
  // port for the caller to bind.
  boost::asio::ip::tcp::acceptor acceptor(context, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

}  // namespace cairnfield::testing
