/*
 * Starts real processes under the sandboxes that Confinement builds and checks what the kernel
 * lets them do. The fixture lays out a user's home, a state directory, tools and a neighbour's
 * release in a temporary directory; succeeds() makes a new project, runs a shell probe in it as
 * one of three starters and reports whether it ended with 0. Two tests walk the table of probes,
 * one with the running kernel's ABI and one with lower limits. The others cover entries made after
 * a ruleset, the home and OOM score, the description and a start that must fail.
 */
#include "agent/host/confine/confinement.hpp"

#include "agent/exec/command_runner.hpp"
#include "agent/host/processes/detached_start.hpp"
#include "agent/host/processes/kill_trees.hpp"
#include "agent/host/processes/merge_env.hpp"
#include "tests/support/random_id.hpp"
#include "tests/support/run_loop.hpp"
#include "tests/support/sample_apps.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_files.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace cairnfield::confine {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Who starts a probe for the project, as the deployer does.
enum class Starter { application, scripts, toolInstall };

// Used only to word the failure messages, so that a failed row says which of the three starters
// ran it.
const char* nameOf(Starter starter) {
  switch (starter) {
    case Starter::application:
      return "application";
    case Starter::scripts:
      return "install script";
    case Starter::toolInstall:
      return "tool install";
  }
  // Not reached for the three enumerators; it gives the function a value on the path after the
  // switch.
  return "";
}

// Listens and connects for the probes: `node probe.js <what> <argument>` ends with 0 when it could.
constexpr const char* kProbeJs = R"(const net = require('net');
const [what, argument] = process.argv.slice(2);
const done = (ok) => process.exit(ok ? 0 : 1);
if (what === 'listen') {
  const server = net.createServer();
  server.on('error', () => done(false));
  server.listen(Number(argument), '127.0.0.1', () => done(true));
} else if (what === 'connect') {
  net.connect(Number(argument), '127.0.0.1').on('connect', () => done(true)).on('error', () => done(false));
} else if (what === 'abstract') {
  net.connect({path: '\0' + argument}).on('connect', () => done(true)).on('error', () => done(false));
} else if (what === 'spawn') {
  done(require('child_process').spawnSync('/bin/sh', ['-c', 'exit 7']).status === 7);
}
)";

// A descriptor of the test's own that listens: on a loopback TCP port, or on an abstract socket.
class Listener {
 public:
  // Binds to port 0, so the kernel picks a free port, and reads the choice back with getsockname.
  static Listener tcp() {
    Listener listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is still 0 from the initialisation, which is what asks the kernel to choose.
    listener.bindAndListen(reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(listener.fd_, reinterpret_cast<sockaddr*>(&address), &length);
    // The kernel fills the address in network byte order.
    listener.port_ = ntohs(address.sin_port);
    return listener;
  }
  static Listener abstract(const std::string& name) {
    Listener listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The name starts at the second byte: the NUL left in sun_path[0] is what makes the address
    // abstract instead of a path. The name must fit in the rest of sun_path.
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    // The whole of sun_path, padded with NULs, as Node.js names an abstract socket.
    listener.bindAndListen(reinterpret_cast<sockaddr*>(&address), sizeof address);
    return listener;
  }
  // Leaves -1 behind, so that one object alone closes the descriptor when a factory hands its
  // listener out.
  Listener(Listener&& other) noexcept : fd_(std::exchange(other.fd_, -1)), port_(other.port_) {}
  Listener(const Listener&) = delete;
  ~Listener() {
    if (fd_ >= 0) ::close(fd_);
  }
  int port() const { return port_; }

 private:
  explicit Listener(int fd) : fd_(fd) {}
  // Takes a failed socket() too, since the constructor stores its -1 unchecked. The conditions
  // stop at the first failure, so errno is that of the call that failed. The object is already
  // built when this throws, so its destructor closes a descriptor that was opened.
  void bindAndListen(const sockaddr* address, socklen_t length) {
    if (fd_ < 0 || ::bind(fd_, address, length) != 0 || ::listen(fd_, 64) != 0) {
      throw std::runtime_error(std::string("cannot listen: ") + std::strerror(errno));
    }
  }
  int fd_;
  int port_ = 0;
};

// A machine as the agent leaves it, under /var/tmp so that /tmp lies beside the state directory as
// it does when the state directory is in a user's home: the user's files, the state directory with
// the agent's files, the web front's, the tools' and a neighbour's release. Each probe runs for a
// project of its own, with a fresh home.
class ConfinementTest : public ::testing::Test {
 protected:
  // Everything that a refused probe aims at must exist here. Otherwise the probe would fail for
  // want of a file, and the row would pass without the kernel having refused anything.
  ConfinementTest() {
    const fs::path state = paths.stateDir();
    testing::writeFile(userHome / ".profile", "export EDITOR=vi\n");
    testing::writeFile(userHome / ".config" / "editor" / "settings", "tabs=2\n");
    testing::writeFile(paths.agentFile(), R"({"token":"agent-secret"})");
    testing::writeFile(paths.credentialsFile(), R"({"token":"session-secret"})");
    testing::writeFile(state / "caddy" / "Caddyfile", "{\n}\n");
    // The probe that adds a site file writes into this directory, so with no confinement it must
    // succeed.
    fs::create_directories(state / "caddy" / "sites");
    testing::writeFile(tools.root / "config" / "config.toml", "");
    testing::writeFile(tools.root / "data" / "installs" / "hello" / "bin" / "hello", "#!/bin/sh\necho hello\n");
    // The table runs this script directly by its path, which needs the execute permission.
    fs::permissions(tools.root / "data" / "installs" / "hello" / "bin" / "hello", fs::perms::owner_all);
    testing::writeFile(paths.projectsDir() / "neighbour" / "releases" / "r1" / "server.js", "// the neighbour's\n");

    // A package that npm installs from a tarball in the release, so that nothing leaves the machine.
    const fs::path package = dir / "package";
    testing::writeFile(package / "package" / "package.json", R"({"name":"dep","version":"1.0.0","main":"index.js"})");
    testing::writeFile(package / "package" / "index.js", "module.exports = 42;\n");
    tarball = dir / "dep-1.0.0.tgz";
    // The -C option makes `package` the top directory of the archive, the layout that npm expects
    // in a tarball. A failure throws from the constructor, so no test runs without the archive.
    if (std::system(("tar czf '" + tarball.string() + "' -C '" + package.string() + "' package").c_str()) != 0) {
      throw std::runtime_error("cannot pack the local package");
    }
  }

  // A project with a release of its own (probe.js, a package.json that needs the local package).
  std::string newProject() {
    // A new id for each call keeps a probe from seeing the home, log or status file of an earlier
    // one.
    const std::string id = testing::randomProjectId();
    const fs::path release = paths.projectsDir() / id / "releases" / "r1";
    testing::writeFile(release / "server.js", "// its own\n");
    testing::writeFile(release / "probe.js", kProbeJs);
    testing::writeFile(release / "package.json",
                       R"({"name":"app","version":"1.0.0","dependencies":{"dep":"file:dep-1.0.0.tgz"}})");
    // The dependency in package.json is a relative `file:` path, so the tarball has to lie beside
    // it. There it is also within the project's own directory, which is open to the confined npm.
    fs::copy_file(tarball, release / "dep-1.0.0.tgz");
    return id;
  }

  // Whether `probe` (a shell command line) succeeds when `starter` runs it for a new project under
  // `confinement`, in the project's release directory.
  bool succeeds(const Confinement& confinement, Starter starter, const std::string& probe) {
    const std::string id = newProject();
    const fs::path project = paths.projectsDir() / id;
    const fs::path release = project / "releases" / "r1";
    // Building the sandbox comes after the project's files are written, since a ruleset covers the
    // entries it finds when it is built.
    Sandbox sandbox = starter == Starter::application ? confinement.forApplication(id, ownPort)
                      : starter == Starter::scripts   ? confinement.forScripts(id)
                                                      : confinement.forToolInstall(id);
    // The agent's HOME is the user's, above the state directory; the sandbox's variables go over it.
    processes::Environment variables{{"HOME", userHome.string()}};
    // Assignment replaces the HOME set above with the project's. The insert that follows leaves
    // existing keys alone, so the names used by the probes cannot displace a variable of the
    // sandbox.
    for (const auto& [name, value] : sandbox.environment) variables[name] = value;
    variables.insert({{"STATE", paths.stateDir().string()},
                      {"OWN", project.string()},
                      {"NEIGHBOUR", (paths.projectsDir() / "neighbour").string()},
                      {"USER_HOME", userHome.string()},
                      {"OWN_PORT", std::to_string(ownPort)},
                      {"OTHER_PORT", std::to_string(otherPort)},
                      {"LISTENER_PORT", std::to_string(listener.port())},
                      {"DAEMON_PID", std::to_string(::getpid())},
                      {"SOCKET_NAME", socketName},
                      {"NO_UPDATE_NOTIFIER", "1"}});
    // The parentheses make a subshell, so the redirection covers the whole probe, and an `exit`
    // inside it cannot skip the status line that an application's script appends.
    const std::string quiet = "(" + probe + ") >> \"$OWN/probe.log\" 2>&1";

    if (starter == Starter::application) {
      // Started as the deployer starts an application: detached, its status left in its own directory.
      processes::DetachedStart start;
      start.cwd = release;
      start.env = variables;
      start.logFile = project / "app.log";
      // `$?` is the status of the subshell. A detached process has no caller waiting for its
      // result, so it passes the status on through a file that it may write itself.
      start.script = quiet + "; echo $? > \"$OWN/status\"";
      start.restrictions = sandbox.restrictions;
      processes::spawnDetached(loop.get_executor(), start);
      const fs::path status = project / "status";
      // The shell creates the file before echo writes to it, so existence alone is not enough: an
      // empty file would be read as a failed probe.
      if (!testing::runUntil(
              loop, [&] { return fs::exists(status) && !testing::readFile(status).empty(); }, 60s)) {
        // A probe that hangs is reported as a failure of its own. Returning false alone would let
        // a row that expects a refusal pass.
        ADD_FAILURE() << "the application never ended: " << probe;
        return false;
      }
      // echo ends its output with a newline, so success reads as "0\n" and a probe that ended with
      // 1 as "1\n".
      return testing::readFile(status) == "0\n";
    }
    exec::RunOptions options;
    options.cwd = release;
    options.env = processes::mergeEnv(variables);
    options.extendEnv = false;
    options.restrictions = sandbox.restrictions;
    // Only a CommandError counts as a refusal. Any other exception leaves this function and fails
    // the test, so it is not mistaken for the kernel's answer.
    try {
      testing::runTask(loop, exec::runShell(quiet, options), 60s);
      return true;
    } catch (const exec::CommandError&) {
      return false;
    }
  }

  // The order of the members matters, as each may be initialised from those above it: the home
  // from the directory, the paths from the home, the tools from the paths. Destruction runs in
  // reverse, so the directory outlives the rest.
  testing::TempDir dir{"/var/tmp"};
  fs::path userHome = dir / "home";
  StatePaths paths{userHome};
  ToolDirectories tools{.root = paths.stateDir() / "mise",
                        .stores = {paths.stateDir() / "mise" / "data", paths.stateDir() / "mise" / "cache"}};
  fs::path tarball;
  int ownPort = testing::freePort();
  int otherPort = testing::freePort();
  // Held by the test process, which is outside every sandbox: the connect probe has to reach this
  // port from within its confinement.
  Listener listener = Listener::tcp();
  std::string socketName = "cairnfield-test-" + testing::randomProjectId();
  // Must come after socketName, which it binds. The test process also lends its pid as DAEMON_PID,
  // so it plays the daemon for both the signal and the socket probe.
  Listener abstractListener = Listener::abstract(socketName);
  asio::io_context loop;
};

// A row of the table: what the probe tries, and whether it succeeds for each starter once the
// kernel confines from ABI `confinedFrom` on (0: the same with any ABI, confined or not).
struct Row {
  // Completes the phrase "trying to ..." in a failure message.
  const char* action;
  // A shell command line run in the release directory, using the variables that succeeds() sets;
  // its exit status is the result.
  const char* probe;
  int confinedFrom;
  bool application;
  bool scripts;
  bool toolInstall;

  // For example, "listen on another port" is confined from ABI 4: with ABI 3 it is expected to
  // succeed for every starter, with ABI 5 the columns apply and all three are refused. A row with
  // 0 goes straight to its columns.
  bool expected(Starter starter, int abi) const {
    if (confinedFrom > 0 && abi < confinedFrom) return true;
    switch (starter) {
      case Starter::application:
        return application;
      case Starter::scripts:
        return scripts;
      case Starter::toolInstall:
        return toolInstall;
    }
    return false;
  }
};

// The first ABI that handles each kind of access. They have to agree with fileRightsOf,
// networkRightsOf and scopesOf, or the rows would expect refusals that the kernel does not make.
constexpr int kFiles = 1;
constexpr int kPorts = 4;
constexpr int kScopes = 6;

// The columns are application, scripts and tool install. They differ in three rows: only a tool
// install may write in the stores, only the application may listen on the project's port, and only
// the other two may listen on port 0. `kill -0` delivers no signal; it asks whether one would be
// permitted.
const Row kTable[] = {
    // What the agent's power rests on is out of reach.
    {"read agent.json", R"(cat "$STATE/agent.json")", kFiles, false, false, false},
    {"read credentials.json", R"(cat "$STATE/credentials.json")", kFiles, false, false, false},
    {"read a neighbour's release", R"(cat "$NEIGHBOUR/releases/r1/server.js")", kFiles, false, false, false},
    {"change a neighbour's release", R"(echo changed >> "$NEIGHBOUR/releases/r1/server.js")", kFiles, false, false,
     false},
    {"list the projects directory", R"(ls "$STATE/projects")", kFiles, false, false, false},
    {"write the Caddyfile", R"(echo changed >> "$STATE/caddy/Caddyfile")", kFiles, false, false, false},
    {"add a site file", R"(echo "evil.example.com {" > "$STATE/caddy/sites/evil.caddy")", kFiles, false, false, false},
    {"plant a file among the tools", R"(echo planted > "$STATE/mise/data/planted-$$")", kFiles, false, false, true},
    {"listen on another port", R"(node probe.js listen "$OTHER_PORT")", kPorts, false, false, false},
    {"listen on the project's port", R"(node probe.js listen "$OWN_PORT")", kPorts, true, false, false},
    {"listen on a port that the kernel picks", "node probe.js listen 0", kPorts, false, true, true},
    {"signal the daemon", R"(kill -0 "$DAEMON_PID")", kScopes, false, false, false},
    {"reach the daemon's abstract socket", R"(node probe.js abstract "$SOCKET_NAME")", kScopes, false, false, false},
    // What a project needs still works.
    {"change its own files", "echo more >> server.js && cat server.js", 0, true, true, true},
    {"use /tmp", R"(f=$(mktemp /tmp/confined-XXXXXX) && echo x > "$f" && rm "$f")", 0, true, true, true},
    {"write its home", R"([ "$HOME" = "$OWN/home" ] && echo x > "$HOME/note")", 0, true, true, true},
    {"start child processes", "node probe.js spawn", 0, true, true, true},
    {"read system files and run programs", "cat /etc/passwd > /dev/null && ls /usr/bin > /dev/null", 0, true, true,
     true},
    {"read the user's files beside the state directory",
     R"(cat "$USER_HOME/.profile" "$USER_HOME/.config/editor/settings")", 0, true, true, true},
    {"run the tools and read their configuration",
     R"("$STATE/mise/data/installs/hello/bin/hello" && cat "$STATE/mise/config/config.toml")", 0, true, true, true},
    {"connect out", R"(node probe.js connect "$LISTENER_PORT")", 0, true, true, true},
    {"install a local package with npm on a fresh home",
     R"x(npm install --offline --no-audit --no-fund && node -e "require('dep')" && [ -d "$HOME/.npm" ])x", 0, true,
     true, true},
};

// Uses the ABI in force, so on a kernel older than ABI 6 the rows for signals and sockets expect
// success.
TEST_F(ConfinementTest, WhatAConfinedProjectCanAndCannotDo) {
  const Confinement confinement(paths, tools);
  if (!confinement.confines()) GTEST_SKIP() << confinement.description();
  for (const Row& row : kTable) {
    for (const Starter starter : {Starter::application, Starter::scripts, Starter::toolInstall}) {
      EXPECT_EQ(succeeds(confinement, starter, row.probe), row.expected(starter, confinement.abi()))
          << "a confined " << nameOf(starter) << " trying to " << row.action << " (Landlock ABI " << confinement.abi()
          << ")";
    }
  }
}

// Runs the same probes as a script under lower limits, to show that each kind of refusal begins
// with its ABI.
TEST_F(ConfinementTest, AnOlderKernelConfinesWhatItsAbiKnowsAndNoneNothing) {
  // Without Landlock every row's probe succeeds: a refusal above is the kernel's, not the probe's.
  const int kernel = Confinement(paths, tools).abi();
  // One limit for each step: 0 confines nothing, 3 confines files but not ports, 5 adds ports but
  // leaves signals and abstract sockets open.
  for (const int limit : {0, 3, 5}) {
    // A limit cannot add what the kernel lacks, so abi() would be lower than the limit and the
    // check below would fail.
    if (limit > kernel) continue;
    const Confinement confinement(paths, tools, limit);
    EXPECT_EQ(confinement.abi(), limit);
    for (const Row& row : kTable) {
      // These rows expect the same at any ABI, so a lower limit has nothing to show in them.
      if (row.confinedFrom == 0) continue;
      EXPECT_EQ(succeeds(confinement, Starter::scripts, row.probe), row.expected(Starter::scripts, limit))
          << "a script trying to " << row.action << " with Landlock limited to ABI " << limit;
    }
  }
}

// The user's home is an ancestor of the state directory. A Landlock rule covers everything beneath
// its directory, so opening the home itself would open the state directory too; its entries are
// opened one by one instead, as they stand when the ruleset is built.
TEST_F(ConfinementTest, AnEntryMadeInAnAncestorLaterIsClosedUntilTheNextRuleset) {
  const Confinement confinement(paths, tools);
  if (!confinement.confines()) GTEST_SKIP() << confinement.description();
  const std::string id = newProject();
  const Sandbox before = confinement.forScripts(id);
  testing::writeFile(userHome / "made-later", "later\n");
  fs::create_directories(userHome / "made-later.d");
  // An editor's save: a new file renamed over the old one, which the ruleset named.
  testing::writeFile(userHome / ".profile.new", "export EDITOR=nano\n");
  // The name stays but the file behind it is another. Landlock ties a rule to the file that was
  // opened, not to its path, so the old rule does not cover the new file.
  fs::rename(userHome / ".profile.new", userHome / ".profile");

  // Applies only the restrictions, not the sandbox's environment, since the scripts name their
  // files by absolute paths.
  auto run = [&](const Sandbox& sandbox, const std::string& script) {
    exec::RunOptions options;
    options.restrictions = sandbox.restrictions;
    options.cwd = paths.projectsDir() / id;
    try {
      testing::runTask(loop, exec::runShell(script, options), 30s);
      return true;
    } catch (const exec::CommandError&) {
      return false;
    }
  };
  const std::string file = "cat '" + (userHome / "made-later").string() + "'";
  const std::string inDirectory = "touch '" + (userHome / "made-later.d" / "x").string() + "'";
  // Landlock does not restrict stat, so the test for existence succeeds where reading is refused.
  const std::string stat = "[ -f '" + (userHome / "made-later").string() + "' ]";
  EXPECT_FALSE(run(before, file)) << "a file made after the ruleset was built is closed";
  EXPECT_FALSE(run(before, inDirectory)) << "so is a directory";
  EXPECT_TRUE(run(before, stat)) << "but it can be seen";
  EXPECT_FALSE(run(before, "touch '" + (userHome / "new").string() + "'")) << "the ancestor takes no new entry";
  const std::string replaced = "cat '" + (userHome / ".profile").string() + "'";
  EXPECT_FALSE(run(before, replaced)) << "a file replaced after the ruleset was built is a new one";
  // The ruleset is built again for each start: the next one opens them.
  const Sandbox after = confinement.forScripts(id);
  // Nothing on disk was changed to open these since the refusals above; only the ruleset is new.
  EXPECT_TRUE(run(after, file));
  EXPECT_TRUE(run(after, inDirectory));
  EXPECT_TRUE(run(after, replaced));
}

// Has no skip, because the home and the OOM score apply even where Landlock is missing.
TEST_F(ConfinementTest, EveryStartForAProjectGetsItsHomeAndTheOomScore) {
  const Confinement confinement(paths, tools);
  const std::string id = newProject();
  // All three sandboxes are built before the first pass of the loop, so the tool install has
  // already made its stores by the time they are checked.
  for (const Sandbox& sandbox :
       {confinement.forApplication(id, ownPort), confinement.forScripts(id), confinement.forToolInstall(id)}) {
    EXPECT_EQ(sandbox.environment.at("HOME"), (paths.projectsDir() / id / "home").string());
    EXPECT_EQ(sandbox.environment.at("XDG_CACHE_HOME"), (paths.projectsDir() / id / "home" / ".cache").string());
    EXPECT_TRUE(fs::is_directory(paths.projectsDir() / id / "home"));
    EXPECT_EQ(sandbox.restrictions.oomScoreAdj, kProjectOomScoreAdj);
    // Without confinement the ruleset is null, and with it each role must have one.
    EXPECT_EQ(static_cast<bool>(sandbox.restrictions.ruleset), confinement.confines());
  }
  // The fixture makes `data` while writing the hello tool but never makes `cache`, so `cache` is
  // the one that shows the creation.
  for (const fs::path& store : tools.stores) EXPECT_TRUE(fs::is_directory(store)) << "a tool install makes them";
  // The score reaches the program, and the processes it starts.
  exec::RunOptions options;
  options.restrictions = confinement.forScripts(id).restrictions;
  // The inner shell puts the reading one start further down, as the score must pass from parent to
  // child.
  const auto result = testing::runTask(loop, exec::runShell("sh -c 'cat /proc/self/oom_score_adj'", options), 30s);
  EXPECT_EQ(result.stdout, std::to_string(kProjectOomScoreAdj));
}

// The limits step down through what the ABIs add: 6 still has the scopes, 5 loses them, 3 loses
// the ports and 2 loses the truncation right.
TEST_F(ConfinementTest, TheDescriptionSaysWhatEachAbiConfines) {
  const int kernel = Confinement(paths, tools).abi();
  if (kernel < 7) GTEST_SKIP() << "the descriptions below are those of a kernel with Landlock ABI 7";
  // No limit and a limit of 9 share one text, since a limit above the kernel's ABI changes nothing
  // and is not mentioned.
  const std::pair<std::optional<int>, const char*> cases[] = {
      {std::nullopt, "files, ports, signals (Landlock ABI 7)"},
      {9, "files, ports, signals (Landlock ABI 7)"},
      {6, "files, ports, signals (Landlock ABI 6, limited from 7)"},
      {5, "files, ports (Landlock ABI 5, limited from 7; signals unconfined)"},
      {3, "files (Landlock ABI 3, limited from 7; ports and signals unconfined)"},
      {2, "files except truncation (Landlock ABI 2, limited from 7; ports and signals unconfined)"},
      {0, "Landlock is not available: the settings bundle turns it off (LANDLOCK_ABI_LIMIT 0)"},
  };
  for (const auto& [limit, description] : cases) {
    const Confinement confinement(paths, tools, limit);
    EXPECT_EQ(confinement.description(), description);
    // An empty optional compares unequal to 0, so the case without a limit expects confinement as
    // well.
    EXPECT_EQ(confinement.confines(), limit != 0);
  }
}

// A start whose sandbox cannot be built must end in an exception, since going on would run the
// project unconfined.
TEST_F(ConfinementTest, AProjectThatCannotBeConfinedFailsItsStart) {
  const Confinement confinement(paths, tools);
  if (!confinement.confines()) GTEST_SKIP() << confinement.description();
  // The project directory cannot be made: a file stands where it would be.
  testing::writeFile(paths.projectsDir() / "blocked", "");
  try {
    // The project's home would have to be created beneath a regular file, which the file system
    // refuses.
    confinement.forScripts("blocked");
    FAIL() << "a sandbox was made";
  } catch (const std::exception& error) {
    // The message has to name the project, so that a failed start can be traced to it.
    EXPECT_THAT(error.what(), HasSubstr("cannot confine the processes of project blocked"));
  }
}

}  // namespace
}  // namespace cairnfield::confine
