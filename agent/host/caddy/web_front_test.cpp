/*
 * Exercises the web front against a real Caddy binary, local HTTP servers and a temporary home
 * directory, and judges it by the files it writes, its captured log, the running processes and the
 * replies that come through Caddy. A typical test builds the settings, creates a front, puts an
 * executable and a global Caddyfile in place, prepares sites, reloads and then asks for pages. The
 * event loop turns only while a helper drives it, so between two helper calls no coroutine, timer
 * or process exit is handled. Tests whose Caddy opens the fixed ports must take the ports lock
 * before they start it.
 */
#include "agent/host/caddy/web_front.hpp"

#include "agent/exec/command_runner.hpp"
#include "agent/host/caddy/admin_endpoint.hpp"
#include "agent/host/caddy/caddyfile.hpp"
#include "agent/host/installer/installer.hpp"
#include "agent/http/http_client.hpp"
#include "tests/support/caddy_ports_lock.hpp"
#include "tests/support/capture_console.hpp"
#include "tests/support/failure.hpp"
#include "tests/support/http_test_server.hpp"
#include "tests/support/process_sweep.hpp"
#include "tests/support/release_mirror.hpp"
#include "tests/support/run_loop.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_files.hpp"
#include "tests/support/through_caddy.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace cairnfield::caddy {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ::testing::ContainsRegex;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Debian's Caddy, which the tests run in place of a downloaded one.
constexpr const char* kCaddy = "/usr/bin/caddy";

using cairnfield::testing::readFile;
using cairnfield::testing::writeFile;

// Counts occurrences that do not overlap, because the search resumes behind the end of each match:
// "aa" is found twice in "aaaa". `part` must not be empty, since the search would then stay at the
// same position for ever.
std::size_t countOf(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

using cairnfield::testing::ScopedEnv;

// Caddy keeps its autosaved configuration under these; they stay inside the test's directory.
ScopedEnv::Values caddyEnvironment(const std::filesystem::path& home) {
  return {{"XDG_CONFIG_HOME", (home / "xdg-config").string()}, {"XDG_DATA_HOME", (home / "xdg-data").string()}};
}

// The release address points at the loopback interface, so a test that runs into a download by
// mistake does not leave the machine. The platform is fixed, not detected, which keeps the
// executable's name at `caddy`. With `adminAddress` left empty the endpoint follows from the
// install directory, so homes in different temporary directories do not share one.
WebFrontSettings settingsUnder(const std::filesystem::path& home, bool developmentMode) {
  WebFrontSettings settings;
  settings.installDir = home / ".config" / "cairnfield" / "caddy";
  settings.caddyVersion = "2.11.9";
  settings.releaseBase = "http://127.0.0.1:9/releases/caddy";
  settings.developmentMode = developmentMode;
  settings.platform = host::Platform{"linux", "x64"};
  return settings;
}

// Rebuilds the settings from the front's own paths, so that a text generated from them can be
// compared byte for byte with the file the front writes. The front does not tell its mode, so the
// caller must pass the same `developmentMode` that the front was created with.
GlobalCaddyfileSettings globalSettingsOf(const WebFront& front, bool developmentMode) {
  GlobalCaddyfileSettings global;
  global.developmentMode = developmentMode;
  global.storageRoot = front.storageRoot();
  global.logPath = front.logPath();
  global.adminAddress = front.adminAddress();
  return global;
}

// The global Caddyfile as the web front writes it, less `persist_config off`, which Debian's
// Caddy 2.6 does not know; its admin endpoint is `adminAddress`, by default the web front's own.
// Put in place by hand, it is used unchanged.
void useThisMachinesCaddy(const WebFront& front, bool developmentMode, const std::string& adminAddress = "") {
  GlobalCaddyfileSettings global = globalSettingsOf(front, developmentMode);
  if (!adminAddress.empty()) global.adminAddress = adminAddress;
  std::string text = globalCaddyfileText(global, "\n");
  const std::string unknownOption = "  persist_config off\n";
  // If the generated text no longer held this option, `find` would return npos and `erase` would
  // throw std::out_of_range. A change of the option's spelling or indentation therefore shows here
  // at once, and not later as a puzzling refusal by Caddy.
  text.erase(text.find(unknownOption), unknownOption.size());
  writeFile(front.caddyfilePath(), text);
  // The Caddyfile is written first because the link needs the install directory to exist.
  // create_symlink throws when the name is taken, so this helper can be used once per home. With
  // the link in place the front finds an executable and downloads nothing.
  std::filesystem::create_symlink(kCaddy, front.executablePath());
}

// Debian's Caddy behind a script in place of the executable, which hands it the Caddyfile it is
// given less `persist_config off` (as `<file>.debian` beside it), so that the agent's global
// Caddyfile is used as the agent writes it, today's or an earlier agent's. `beforeRun` runs in the
// script before a `caddy run`. The process keeps the executable's path as its name.
void useThisMachinesCaddyBehindAScript(const WebFront& front, const std::string& beforeRun = "") {
  writeFile(front.executablePath(),
            "#!/bin/bash\n"
            "if [ \"$1\" = run ]; then\n  " +
                (beforeRun.empty() ? ":" : beforeRun) +
                "\nfi\n"
                "arguments=()\n"
                "while [ $# -gt 0 ]; do\n"
                "  if [ \"$1\" = --config ]; then\n"
                "    sed '/^  persist_config off$/d' \"$2\" > \"$2.debian\" || exit 1\n"
                "    arguments+=(--config \"$2.debian\")\n"
                "    shift 2\n"
                "  else\n"
                "    arguments+=(\"$1\")\n"
                "    shift\n"
                "  fi\n"
                "done\n"
                "exec -a \"$0\" " +
                kCaddy + " \"${arguments[@]}\"\n");
  // The front runs this path directly as a program, so the script needs its execute bit.
  std::filesystem::permissions(front.executablePath(), std::filesystem::perms::owner_all);
}

using testing::getThroughCaddy;

// Holds what a web front needs to run inside a test, plus helpers that turn the event loop while
// they wait. Waiting with a plain sleep would freeze the front, since its timers, probes and
// process callbacks run on this same loop and thread.
class WebFrontTest : public ::testing::Test {
 protected:
  // Tests that run a Caddy on the fixed ports call this first.
  void takeCaddyPorts() { portsLock_.emplace(); }

  // A second call replaces the first front, so references from an earlier call dangle afterwards.
  // The new front is built before the old one is destroyed, and both use the same loop, logger and
  // installer. Two fronts with the same home also see the same files on disk, which some tests use
  // on purpose.
  WebFront& front(WebFrontSettings settings) {
    front_ = std::make_unique<WebFront>(loop_.get_executor(), logger_, installer_, std::move(settings));
    return *front_;
  }

  // Joins the two streams one after the other, so the position of a line says nothing about when
  // it was written relative to a line of the other stream. Use it to search and count, not to
  // check the order of events.
  std::string logs() const { return console_.out() + console_.err(); }

  bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    return testing::runUntil(loop_, done, limit);
  }

  // Keeps the loop turning for the whole span, so that a restart or a stray process that should
  // not happen gets its chance to show. The extra second on the limit makes sure that the
  // condition ends the wait and not the limit.
  void runFor(std::chrono::milliseconds span) {
    const auto until = std::chrono::steady_clock::now() + span;
    runUntil([&] { return std::chrono::steady_clock::now() >= until; }, span + 1s);
  }

  // Drives the loop until the coroutine has finished and hands back its result. An exception that
  // leaves the coroutine comes out of this call, which is why tests can wrap it directly in
  // EXPECT_THROW.
  template <class T>
  T run(asio::awaitable<T> task, std::chrono::milliseconds limit = 30s) {
    return testing::runTask(loop_, std::move(task), limit);
  }

  // True once Caddy answers for `host` with status 200 and `body`.
  bool serves(const std::string& host, const std::string& target, const std::string& body,
              std::chrono::milliseconds limit = 10s) {
    // The order of the arguments changes here: `target` moves from second place to last. `target`
    // and `body` are both strings, so a mix-up would compile and show only as a page that is never
    // served.
    return testing::servesThroughCaddy(loop_, host, body, limit, target);
  }

  // Reloads the prepared sites of `projectIds`, their requests joined into one shared reload in
  // that order; returns each request's failure with its causes, empty when it succeeded.
  std::vector<std::string> reloadTogether(WebFront& web, const std::vector<std::string>& projectIds) {
    // Sized before the requests start, so that each completion handler writes to its own slot
    // whatever the order in which they finish. An empty string in a slot therefore means success
    // once `done` has reached the number of requests.
    std::vector<std::string> outcomes(projectIds.size());
    std::size_t done = 0;
    for (std::size_t index = 0; index < projectIds.size(); ++index) {
      // Spawning from outside the running loop only queues the coroutine. All the requests are
      // therefore waiting in order when runUntil first turns the loop, and they join the shared
      // reload before it begins. `index` is captured by value because the loop variable has moved
      // on by the time the handler runs.
      asio::co_spawn(loop_, web.reload(projectIds[index]), [&outcomes, &done, index](std::exception_ptr failure) {
        if (failure) outcomes[index] = testing::messageOf(failure);
        ++done;
      });
    }
    EXPECT_TRUE(runUntil([&] { return done == projectIds.size(); }, 60s));
    return outcomes;
  }

  // The `caddy run` processes of this test.
  std::vector<pid_t> caddyRuns() const { return testing::processesNaming(front_->executablePath().string() + " run "); }

  // The directory name holds blanks, so a site root that was written without quotes would be split
  // by Caddy into several arguments. What is returned is the directory, as
  // configureStaticForDomains() expects, and not the index file.
  std::filesystem::path staticSite(const std::string& name, const std::string& index) {
    const auto root = home_ / "sites of mine" / name;
    writeFile(root / "index.html", index);
    return root;
  }

  // The order of these members matters, because they are destroyed from the last to the first. The
  // front goes first, then the loop, then the sweep ends leftover Caddy processes, then the
  // environment and the directory are restored and removed, and the ports lock is given up last.
  // Moving the lock down would let another test start while this one's Caddy still holds the
  // ports.
  std::optional<testing::CaddyPortsLock> portsLock_;
  testing::TempDir dir_;
  // A blank in the home directory's name, as on many desktops: every path in the Caddy files is
  // quoted.
  std::filesystem::path home_ = dir_ / "home dir";
  ScopedEnv env_{caddyEnvironment(dir_.path())};
  // Every Caddy this test started dies with it, by pid, before the ports lock is released.
  testing::ProcessSweep sweep_{dir_.path().string()};
  asio::io_context loop_;
  testing::CaptureConsole console_{loop_};
  log::Logger logger_ = console_.logger("cairnfield");
  installer::Installer installer_{loop_.get_executor(), logger_};
  // Declared last so that it is destroyed while the loop, the logger and the installer it refers
  // to are still there.
  std::unique_ptr<WebFront> front_;
};

records::ProjectConfig configWithDomains(std::vector<std::string> domains) {
  records::ProjectConfig config;
  config.domains = std::move(domains);
  return config;
}

// No Caddy runs here: the test looks at the prepared text alone, in normal mode, where domains
// keep their spelling, as the capital in `Example.com` shows.
TEST_F(WebFrontTest, PreparesSitesAndTheirRemovalWhenNoDomainsAreLeft) {
  WebFront& web = front(settingsUnder(home_, false));
  const auto root = home_ / "projects" / "p1" / "dist";

  const auto staticFile = web.configureStaticForDomains("p1", {"Example.com", "www.example.com"}, root, true);
  ASSERT_EQ(staticFile, web.siteFilePath("p1"));
  EXPECT_EQ(web.preparedSite("p1"), std::optional<std::string>("Example.com, www.example.com {\n"
                                                               "  root * \"" +
                                                               root.string() +
                                                               "\"\n"
                                                               "  encode zstd gzip\n"
                                                               "  try_files {path} /index.html\n"
                                                               "  file_server\n"
                                                               "}\n"));
  EXPECT_FALSE(std::filesystem::exists(*staticFile)) << "only a reload writes site files";
  EXPECT_THAT(logs(), HasSubstr("🛜 serving Example.com, www.example.com (https)"));
  EXPECT_EQ(web.servingUrls("p1", configWithDomains({"Example.com", "www.example.com"})),
            (std::vector<std::string>{"https://Example.com", "https://www.example.com"}));

  const auto serverFile = web.configureServerForDomains("p2", {"api.example.com"}, 3000);
  ASSERT_EQ(serverFile, web.siteFilePath("p2"));
  EXPECT_EQ(web.preparedSite("p2"), std::optional<std::string>("api.example.com {\n"
                                                               "  encode zstd gzip\n"
                                                               "  reverse_proxy 127.0.0.1:3000 {\n"
                                                               "    lb_try_duration 5000ms\n"
                                                               "    lb_try_interval 25ms\n"
                                                               "  }\n"
                                                               "}\n"));

  // The removal goes through the server form although p1 was prepared as a static site. With no
  // domains both forms prepare the same thing, so a project may change its kind and lose its
  // domains in one step.
  EXPECT_EQ(web.configureServerForDomains("p1", {}, 3000), std::nullopt);
  // The outer optional says whether a change waits, the inner one holds the text. An engaged outer
  // value around an empty inner one therefore means removal, and it has to be built with
  // make_optional to differ from the plain std::nullopt that p3 gives below.
  EXPECT_EQ(web.preparedSite("p1"), std::make_optional(std::optional<std::string>())) << "the removal is prepared";
  EXPECT_THAT(web.servingUrls("p1", configWithDomains({})), IsEmpty());
  EXPECT_EQ(web.preparedSite("p3"), std::nullopt) << "nothing prepared";
}

TEST_F(WebFrontTest, DevelopmentModeServesEachProjectUnderNamesOfItsOwn) {
  WebFront& web = front(settingsUnder(home_, true));
  web.configureServerForDomains("p1", {"example.com"}, 3001);
  const auto file = web.configureServerForDomains("p2", {"Example.com", "www.example.com", "WWW.example.com"}, 3002);
  ASSERT_TRUE(file);
  EXPECT_EQ(web.preparedSite("p2"),
            "http://example-com-2.localhost, http://www-example-com.localhost {\n"
            "  encode zstd gzip\n"
            "  reverse_proxy 127.0.0.1:3002 {\n"
            "    lb_try_duration 5000ms\n"
            "    lb_try_interval 25ms\n"
            "  }\n"
            "}\n");
  EXPECT_THAT(logs(), HasSubstr("🛜 example.com → http://example-com.localhost:8080"));
  EXPECT_THAT(logs(), HasSubstr("🛜 Example.com → http://example-com-2.localhost:8080"));
  EXPECT_EQ(countOf(logs(), "www-example-com.localhost"), 1u) << "one name, one line";
  EXPECT_THAT(logs(), Not(HasSubstr("(https)")));

  // In development mode the URLs come from the names that the project holds, not from the
  // configuration that is passed in. A domain that was never configured makes this visible,
  // because it must not turn up in the result.
  const auto anyConfig = configWithDomains({"ignored.example"});
  EXPECT_EQ(web.servingUrls("p2", anyConfig),
            (std::vector<std::string>{"http://example-com-2.localhost:8080", "http://www-example-com.localhost:8080"}));

  // A project that loses its domains gives its names back.
  EXPECT_EQ(web.configureStaticForDomains("p1", {}, home_, false), std::nullopt);
  EXPECT_THAT(web.servingUrls("p1", anyConfig), IsEmpty());
  // p3 gets the name without a number, which shows that p1's removal released it at the time it
  // was prepared, with no reload in between.
  web.configureServerForDomains("p3", {"example.com"}, 3003);
  EXPECT_EQ(web.servingUrls("p3", anyConfig), std::vector<std::string>{"http://example-com.localhost:8080"});
}

TEST_F(WebFrontTest, RefusesDomainsAndDirectoriesThatCouldAddConfiguration) {
  WebFront& web = front(settingsUnder(home_, false));
  const auto root = home_ / "dist";
  // A valid site comes first, so that the refused calls below have something they could damage.
  // `before` is compared with the prepared site at the end.
  ASSERT_TRUE(web.configureStaticForDomains("p1", {"example.com"}, root, false));
  const auto before = web.preparedSite("p1");

  // Each passes the record's hostname rule: the URL parser drops line breaks and takes the rest
  // as a path or fragment.
  const std::vector<std::string> hostile[] = {
      {"example.com\n}\nhttp://evil.test {\n  respond \"owned\""},
      {"example.com/{env.HOME}"},
      {"example.com#x"},
      {"example.com", "example.org {"},
  };
  // Both forms are tried with every list. In the last list the first domain is fine and the second
  // is not, so a change must be refused as a whole before any part of it is prepared.
  for (const auto& domains : hostile) {
    EXPECT_THROW(web.configureStaticForDomains("p1", domains, root, false), std::invalid_argument) << domains.back();
    EXPECT_THROW(web.configureServerForDomains("p1", domains, 3000), std::invalid_argument) << domains.back();
  }
  // The directory is written inside double quotes, where blanks are harmless but braces would be
  // read as a placeholder and a line break or a quote could end the value. The quote is tried
  // further down, in development mode.
  EXPECT_THROW(web.configureStaticForDomains("p1", {"example.com"}, "/srv/{env.HOME}", false), std::invalid_argument);
  EXPECT_THROW(web.configureStaticForDomains("p1", {"example.com"}, "/srv/a\nb", false), std::invalid_argument);
  EXPECT_EQ(web.preparedSite("p1"), before) << "a refused change leaves the site as it was";
  // The single line comes from the valid site at the start, so announcing has to come after the
  // checks.
  EXPECT_EQ(countOf(logs(), "🛜 serving"), 1u) << "refused domains are not announced";

  // In development mode a refused directory gives out no names either.
  WebFront& dev = front(settingsUnder(home_, true));
  EXPECT_THROW(dev.configureStaticForDomains("p2", {"example.com"}, "/srv/\"x\"", false), std::invalid_argument);
  EXPECT_THAT(dev.servingUrls("p2", configWithDomains({"example.com"})), IsEmpty());
  EXPECT_EQ(dev.preparedSite("p2"), std::nullopt);
}

TEST_F(WebFrontTest, GlobalCaddyfileIsWrittenOnceAndThenLeftAlone) {
  WebFront& web = front(settingsUnder(home_, false));
  web.writeGlobalCaddyfile();
  const auto path = web.caddyfilePath();
  EXPECT_EQ(path.filename(), "Caddyfile");
  // The whole text is compared because its exact form carries meaning: the front recognises files
  // that an earlier agent wrote by their text, and anything else counts as written by hand. A
  // changed blank would move a file from one group to the other.
  EXPECT_EQ(readFile(path),
            "{\n"
            "  admin " +
                adminAddressFor(settingsUnder(home_, false).installDir) +
                "\n"
                "  persist_config off\n"
                "  skip_install_trust\n"
                "  storage file_system {\n"
                "    root \"" +
                web.storageRoot().string() +
                "\"\n"
                "  }\n"
                "  log {\n"
                "    output file \"" +
                web.logPath().string() +
                "\" {\n"
                "      roll_size 10MiB\n"
                "      roll_keep 4\n"
                "    }\n"
                "  }\n"
                "}\n"
                "\n"
                "import sites/*.caddy\n");
  EXPECT_THAT(logs(), HasSubstr("🛜 created caddyfile at " + path.string()));

  // The file of an agent from before Caddy's log was rolled is the one exception: it is brought up
  // to date (its admin endpoint is the same).
  const std::string current = readFile(path);
  // The search text begins with the quote that closes the log path and ends with the brace that
  // closes the block. Replacing all of it by a quote and a line end leaves a plain `output file
  // "<path>"` line, as it was before rolling.
  const std::string rolled = "\" {\n      roll_size 10MiB\n      roll_keep 4\n    }\n";
  std::string unrolled = current;
  unrolled.replace(unrolled.find(rolled), rolled.size(), "\"\n");
  writeFile(path, unrolled);
  web.writeGlobalCaddyfile();
  EXPECT_EQ(readFile(path), current);
  EXPECT_THAT(logs(), HasSubstr("🛜 updated caddyfile at " + path.string() + " to roll caddy's log\n"));

  writeFile(path, "# written by hand\n");
  web.writeGlobalCaddyfile();
  EXPECT_EQ(readFile(path), "# written by hand\n");
  // Still one, because the update above has a message of its own and the file written by hand was
  // not touched.
  EXPECT_EQ(countOf(logs(), "created caddyfile"), 1u);

  // Development mode has a file of its own; the other one stays as it is.
  WebFront& dev = front(settingsUnder(home_, true));
  dev.writeGlobalCaddyfile();
  EXPECT_EQ(dev.caddyfilePath().filename(), "Caddyfile.dev");
  // `auto_https off` keeps Caddy from asking for certificates and from redirecting to HTTPS, which
  // would get in the way of names served over plain HTTP.
  EXPECT_THAT(readFile(dev.caddyfilePath()), HasSubstr("  skip_install_trust\n  http_port 8080\n  auto_https off\n"));
  EXPECT_EQ(readFile(path), "# written by hand\n");
}

TEST_F(WebFrontTest, AdminProbeCountsAnyReplyWithinOneSecond) {
  testing::HttpTestServer admin(loop_.get_executor());
  // A status of 500 still proves that something listens and speaks HTTP, and that is the question
  // the probe asks. Treating it as absent would make a reload start a second server beside the
  // first.
  admin.route("GET", "/config/", testing::Reply::text("internal error", 500));
  WebFrontSettings settings = settingsUnder(home_, true);
  settings.adminAddress = "127.0.0.1:" + std::to_string(admin.port());
  WebFront& web = front(settings);
  EXPECT_TRUE(run(web.isAdminReachable()));

  // The reply would come after 3000 ms, well past the probe's limit of 1000 ms. The lower bound of
  // 900 ms rules out a probe that failed at once for another reason, and the upper bound of 2500
  // ms rules out one that waited for the reply.
  testing::Reply late = testing::Reply::text("{}");
  late.delayHead = 3000ms;
  admin.route("GET", "/config/", late);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(run(web.isAdminReachable()));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 900ms);
  EXPECT_LT(waited, 2500ms);

  // With the listener gone the connection fails, and the probe must report that as false instead
  // of letting the exception out.
  admin.stop();
  EXPECT_FALSE(run(web.isAdminReachable()));
}

TEST_F(WebFrontTest, AHandWrittenCaddyfileKeepsItsOwnAdminEndpointWhichGetsTheReloadEvenWithAnError) {
  // The admin endpoint of this hand-written Caddyfile is a loopback server of the test's own:
  // the probe gets a 500, and `caddy reload` posts the configuration there.
  testing::HttpTestServer admin(loop_.get_executor());
  admin.route("GET", "/config/", testing::Reply::text("internal error", 500));
  admin.route("POST", "/load", testing::Reply::text(""));
  WebFront& web = front(settingsUnder(home_, true));
  const std::string address = "127.0.0.1:" + std::to_string(admin.port());
  // Without `persist_config off` the text matches nothing that an agent writes, so the front has
  // to treat the file as someone's own work. No ports lock is needed, because `caddy reload` is a
  // client that posts to the test's server and opens no site ports.
  useThisMachinesCaddy(web, true, address);
  const std::string handWritten = readFile(web.caddyfilePath());
  web.configureStaticForDomains("p1", {"shop.example.com"}, staticSite("shop", "shop"), true);

  run(web.reload("p1"));
  EXPECT_TRUE(run(web.isAdminReachable()));

  EXPECT_THAT(logs(), HasSubstr("reloaded caddy config from " + web.caddyfilePath().string()));
  // Both the reload and the probe after it look up the admin endpoint, so a warning given at every
  // lookup would be counted at least twice.
  EXPECT_EQ(countOf(logs(), "keeps caddy's admin endpoint at " + address + ", where every local process can reach it"),
            1u)
      << "warned once";
  EXPECT_THAT(logs(), Not(HasSubstr("caddy is not running")));
  EXPECT_THAT(logs(), Not(HasSubstr("created caddyfile")));
  EXPECT_EQ(readFile(web.caddyfilePath()), handWritten);
  bool loaded = false;
  // Looks for the development name in the posted body, which shows that the site file was written
  // before the configuration was read. With several posts the last one would decide.
  for (const auto& request : admin.requests()) {
    if (request.method == "POST" && request.path() == "/load") {
      loaded = request.body.find("shop-example-com.localhost") != std::string::npos;
    }
  }
  EXPECT_TRUE(loaded) << "the reload command did not post the configuration";
  EXPECT_THAT(caddyRuns(), IsEmpty());
}

TEST_F(WebFrontTest, TheFirstReloadMovesAnEarlierAgentsCaddyOffTcpWhileItServesOn) {
  takeCaddyPorts();
  WebFront& web = front(settingsUnder(home_, true));
  // The script is needed here instead of the link: the front must find the earlier agent's file
  // exactly as it was written, and taking `persist_config off` out of the file itself would turn
  // it into one written by hand.
  useThisMachinesCaddyBehindAScript(web);
  const GlobalCaddyfileSettings global = globalSettingsOf(web, true);
  // Caddy as an earlier agent left it: started detached on that agent's global Caddyfile, which
  // keeps Caddy's default admin endpoint, 127.0.0.1:2019.
  writeFile(web.caddyfilePath(), earlierGlobalCaddyfileText(global, "\n"));
  writeFile(web.siteFilePath("p1"), "http://one-example-com.localhost {\n  respond \"one\"\n}\n");
  // Started around the front and not through it, so the front knows no pid for this process and
  // has to find it by its admin endpoint, as a newly started agent would.
  const pid_t earlier = exec::startDetached(loop_.get_executor(), web.executablePath().string(),
                                            {"run", "--config", web.caddyfilePath().string(), "--adapter", "caddyfile"},
                                            exec::RunOptions());
  ASSERT_TRUE(serves("one-example-com.localhost", "/", "one"));
  const auto answersAtPort2019 = [&] {
    try {
      run(testing::loadedCaddyConfig("127.0.0.1:2019"));
      return true;
    } catch (const std::exception&) {
      return false;
    }
  };
  ASSERT_TRUE(answersAtPort2019());

  // A client asks for the site all along.
  int answered = 0;
  std::vector<std::string> failures;
  bool stopAsking = false;
  bool stopped = false;
  // The closure is a named variable because the coroutine keeps using its captures through it
  // after each pause. It must outlive the coroutine, as must the counters, so the test waits for
  // `stopped` before these locals go out of scope.
  auto ask = [&]() -> asio::awaitable<void> {
    asio::steady_timer pause(co_await asio::this_coro::executor);
    while (!stopAsking) {
      // A refused or broken connection throws. Catching it inside the loop records it as a failure
      // and keeps the client asking, where otherwise the first gap in serving would end the client
      // and hide the rest.
      try {
        const auto [status, body] = co_await getThroughCaddy("one-example-com.localhost", "/");
        if (status == 200 && body == "one") {
          ++answered;
        } else {
          failures.push_back(std::to_string(status) + " " + body);
        }
      } catch (const std::exception&) {
        failures.push_back(testing::messageOf(std::current_exception()));
      }
      pause.expires_after(5ms);
      co_await pause.async_wait(asio::use_awaitable);
    }
  };
  asio::co_spawn(loop_, ask(), [&](std::exception_ptr) { stopped = true; });
  // Three good answers first show that the client is at work, so that an empty list of failures
  // later on means something.
  ASSERT_TRUE(runUntil([&] { return answered >= 3; }, 10s));

  // The client and the reload share the loop, so requests are answered between the steps of the
  // reload. The difference counts just those and leaves out the answers from before it.
  const int before = answered;
  run(web.reload());
  const int during = answered - before;
  EXPECT_TRUE(runUntil([&] { return !answersAtPort2019(); }, 5s)) << "port 2019 is still open";
  EXPECT_TRUE(run(web.isAdminReachable()));
  EXPECT_THAT(run(testing::loadedCaddyConfig(web.adminAddress())),
              HasSubstr("\"admin\":{\"listen\":\"" + web.adminAddress() + "\"}"));
  // The client goes on a little after the reload, so that a connection dropped late, when the old
  // endpoint has closed, is recorded too.
  runFor(200ms);
  stopAsking = true;
  ASSERT_TRUE(runUntil([&] { return stopped; }, 10s));
  EXPECT_THAT(failures, IsEmpty());
  EXPECT_GT(during, 0) << "no request was answered while the endpoint moved";

  EXPECT_EQ(readFile(web.caddyfilePath()), globalCaddyfileText(global, "\n"));
  EXPECT_THAT(logs(), HasSubstr("🛜 updated caddyfile at " + web.caddyfilePath().string() +
                                ": caddy's admin endpoint is now " + web.adminAddress()));
  EXPECT_THAT(logs(), HasSubstr("reloaded caddy config from " + web.caddyfilePath().string()));
  EXPECT_THAT(logs(), Not(HasSubstr("caddy is not running")));
  // The same pid shows that the running process took in the new configuration. A stop followed by
  // a new start would give another pid, even if the client happened to notice no gap.
  EXPECT_THAT(caddyRuns(), ElementsAre(earlier)) << "the same Caddy serves on";

  // From here on the reloads go through the socket.
  web.configureStaticForDomains("p2", {"two.example.com"}, staticSite("two", "second site"), false);
  run(web.reload("p2"));
  EXPECT_TRUE(serves("two-example-com.localhost", "/", "second site"));
  EXPECT_TRUE(serves("one-example-com.localhost", "/", "one"));
  // One reload moved the endpoint and one added p2, which makes two. The update of the file stays
  // at one, since the second reload finds it up to date.
  EXPECT_EQ(countOf(logs(), "reloaded caddy config from"), 2u);
  EXPECT_EQ(countOf(logs(), "updated caddyfile"), 1u);
}

TEST_F(WebFrontTest, AnEarlierCaddyfileGivesWayOnlyOnceCaddyRunsItsUpdateAndNoOtherCaddyIsMoved) {
  takeCaddyPorts();
  // Something else answers where an earlier agent's Caddy would: a Caddy of another storage.
  testing::HttpTestServer other(loop_.get_executor());
  // The storage root in this reply is the sole thing that tells this server from the agent's own
  // Caddy, as it answers in the same form. Its /load route would accept a configuration, so a
  // wrongly sent one would be recorded and not merely fail.
  other.route("GET", "/config/",
              testing::Reply::json(R"({"storage":{"module":"file_system","root":"/var/lib/caddy"}})"));
  other.route("POST", "/load", testing::Reply::text(""));
  WebFrontSettings settings = settingsUnder(home_, true);
  settings.earlierAdminAddress = "127.0.0.1:" + std::to_string(other.port());
  WebFront& web = front(settings);
  useThisMachinesCaddyBehindAScript(web);
  const GlobalCaddyfileSettings global = globalSettingsOf(web, true);
  const std::string earlier = earlierGlobalCaddyfileText(global, "\n");
  writeFile(web.caddyfilePath(), earlier);

  // Caddy refuses the configuration: the earlier file stays, and an agent that ends now finds it
  // again next time.
  web.writeSiteFile("broken", "http://broken.localhost {\n  no_such_directive\n}");
  EXPECT_THROW(run(web.reload()), exec::CommandError);
  EXPECT_EQ(readFile(web.caddyfilePath()), earlier);

  // The broken site was put in place by hand, so no reload takes it back. As the global Caddyfile
  // imports every site file, leaving it there would make the next validation fail as well.
  std::filesystem::remove(web.siteFilePath("broken"));
  web.configureStaticForDomains("p1", {"one.example.com"}, staticSite("one", "first site"), false);
  run(web.reload("p1"));
  EXPECT_THAT(logs(), HasSubstr("caddy is not running, starting it now"));
  EXPECT_TRUE(serves("one-example-com.localhost", "/", "first site"));
  EXPECT_TRUE(run(web.isAdminReachable()));
  EXPECT_EQ(readFile(web.caddyfilePath()), globalCaddyfileText(global, "\n"));
  EXPECT_EQ(caddyRuns().size(), 1u);
  // An assertion that stops the test, because the loop below would pass without checking anything
  // if the list were empty.
  ASSERT_FALSE(other.requests().empty()) << "the earlier endpoint was not asked whose Caddy answers there";
  for (const auto& request : other.requests()) EXPECT_EQ(request.method, "GET") << request.path();
}

TEST_F(WebFrontTest, FailedValidationFailsTheReloadWithCaddysOwnMessage) {
  WebFront& web = front(settingsUnder(home_, true));
  useThisMachinesCaddy(web, true);
  // Written straight to disk, so the reload has no prepared change to undo. No ports lock is
  // needed, because validation fails before a server would be started.
  web.writeSiteFile("p1", "http://p1.localhost {\n  no_such_directive\n}");

  try {
    run(web.reload());
    ADD_FAILURE() << "the reload succeeded";
  } catch (const exec::CommandError& error) {
    EXPECT_THAT(error.what(), HasSubstr("Command failed with exit code 1: " + web.executablePath().string() +
                                        " validate --config " + web.caddyfilePath().string() + " --adapter caddyfile"));
    EXPECT_THAT(error.what(), HasSubstr("no_such_directive"));
  }
  EXPECT_THAT(logs(), HasSubstr("caddy config validation failed for " + web.caddyfilePath().string()));
  EXPECT_THAT(caddyRuns(), IsEmpty());
}

TEST_F(WebFrontTest, EnsureInstallsCaddyFromItsReleaseStorage) {
  testing::ReleaseMirror mirror(loop_.get_executor());
  WebFrontSettings settings = settingsUnder(home_, true);
  settings.caddyVersion = testing::ReleaseFiles::caddyVersion();
  settings.releaseBase = mirror.caddyReleaseBase();

  // The copy differs in the operating system alone. It keeps the mirror's address, so that a
  // request sent before the platform is checked would show in the mirror's list, which has to be
  // empty afterwards.
  WebFrontSettings unsupported = settings;
  unsupported.platform = host::Platform{"freebsd", "x64"};
  try {
    run(front(unsupported).ensure());
    ADD_FAILURE() << "freebsd was accepted";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "unsupported platform/arch combo: freebsd/x64");
  }
  EXPECT_THAT(mirror.server().requests(), IsEmpty());

  // A reload without the executable installs it first, then validates (here a broken site).
  WebFront& web = front(settings);
  web.writeSiteFile("p1", "http://p1.localhost {\n  no_such_directive\n}");
  // The exception comes from validation, so the installation before it must have worked. The
  // broken site also keeps the new executable from being started as a server, and the test can do
  // without the ports lock.
  EXPECT_THROW(run(web.reload()), exec::CommandError);
  ASSERT_TRUE(std::filesystem::exists(web.executablePath()));
  EXPECT_THAT(logs(), HasSubstr("caddy config validation failed"));
  EXPECT_NO_THROW(run(exec::run(web.executablePath().string(), {"version"}, exec::RunOptions())));

  // Taken after the installation, so that the comparison covers the second ensure() alone.
  const auto requests = mirror.server().requests().size();
  EXPECT_EQ(run(web.ensure()), web.executablePath());
  EXPECT_EQ(mirror.server().requests().size(), requests) << "an installed executable is not downloaded again";
}

TEST_F(WebFrontTest, StartsCaddyThatServesAStaticSiteAndProxiesToAnApplication) {
  takeCaddyPorts();
  WebFront& web = front(settingsUnder(home_, true));
  useThisMachinesCaddy(web, true);
  testing::HttpTestServer app(loop_.get_executor());
  app.route("GET", "/hello", testing::Reply::text("hello from the app"));
  const auto shop = staticSite("shop", "<h1>shop</h1>");
  writeFile(shop / "assets" / "app.js", "console.log(1)");
  // The last argument turns on the single-page fallback. No file answers to /cart/42, so Caddy
  // delivers index.html, while /assets/app.js exists and must come back as itself. Asking for both
  // shows that the fallback does not swallow real files.
  web.configureStaticForDomains("p1", {"Shop.Example.com"}, shop, true);
  web.configureServerForDomains("p2", {"api.example.com"}, app.port());

  // Two requests share one reload, and as no server runs yet, that reload starts Caddy instead of
  // loading into it. Both sites must be on disk by then, because the new process reads them at its
  // start.
  EXPECT_THAT(reloadTogether(web, {"p1", "p2"}), ElementsAre("", ""));
  EXPECT_THAT(logs(), HasSubstr("wrote caddy site config at " + web.siteFilePath("p1").string()));

  EXPECT_THAT(logs(), HasSubstr("caddy is not running, starting it now"));
  EXPECT_THAT(logs(), HasSubstr("🛜 caddy started in the background, logs at " + web.logPath().string()));
  EXPECT_TRUE(serves("shop-example-com.localhost", "/cart/42", "<h1>shop</h1>")) << "single-page fallback";
  EXPECT_TRUE(serves("shop-example-com.localhost", "/assets/app.js", "console.log(1)"));
  EXPECT_TRUE(serves("api-example-com.localhost", "/hello", "hello from the app"));
  EXPECT_TRUE(run(web.isAdminReachable()));
  EXPECT_EQ(caddyRuns().size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(web.logPath())) << "Caddy logs where the Caddyfile says";
}

TEST_F(WebFrontTest, ARequestArrivingWhileTheApplicationSwitchesWaitsForItToListen) {
  takeCaddyPorts();
  WebFront& web = front(settingsUnder(home_, true));
  useThisMachinesCaddy(web, true);
  // The application's port is bound but not listening, so connections to it are refused as
  // between the old process's end and the new one's listen.
  asio::ip::tcp::acceptor application(loop_, asio::ip::tcp::v4());
  // Port 0 lets the system choose a free port, and the bind holds on to it. No other process can
  // take the port during the gap and answer in place of the application.
  application.bind({asio::ip::address_v4::loopback(), 0});
  // This second site tells when Caddy is up. Without it, the time that Caddy needs to start would
  // be mixed into the time measured for the proxied request.
  web.configureStaticForDomains("p1", {"ready.example.com"}, staticSite("ready", "ready"), false);
  web.configureServerForDomains("p2", {"api.example.com"}, application.local_endpoint().port());
  EXPECT_THAT(reloadTogether(web, {"p1", "p2"}), ElementsAre("", ""));
  ASSERT_TRUE(serves("ready-example-com.localhost", "/", "ready"));

  std::optional<std::chrono::steady_clock::time_point> listening;
  std::exception_ptr applicationError;
  auto startLate = [&]() -> asio::awaitable<void> {
    asio::steady_timer pause(co_await asio::this_coro::executor, 300ms);
    co_await pause.async_wait(asio::use_awaitable);
    application.listen();
    listening = std::chrono::steady_clock::now();
    asio::ip::tcp::socket socket = co_await application.async_accept(asio::use_awaitable);
    asio::streambuf head;
    co_await asio::async_read_until(socket, head, "\r\n\r\n", asio::use_awaitable);
    // The length must match the body: "switched" has 8 characters. The connection is closed after
    // the reply, as this application accepts a single one.
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 8\r\nConnection: close\r\n\r\nswitched";
    co_await asio::async_write(socket, asio::buffer(reply), asio::use_awaitable);
  };
  asio::co_spawn(loop_, startLate(), [&](std::exception_ptr error) { applicationError = error; });

  // The request sets out while the port still refuses connections, about 300 ms before it listens.
  // At one try every 25 ms Caddy makes around 12 attempts in that time, far within the 5000 ms
  // that the site allows.
  const auto [status, body] = run(getThroughCaddy("api-example-com.localhost", "/orders"));
  const auto answered = std::chrono::steady_clock::now();
  application.close();
  ASSERT_FALSE(applicationError);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, "switched");
  // Checked before the value is used below, since reading an empty optional is undefined.
  ASSERT_TRUE(listening);
  // Caddy tries the port every 25 ms; a request that waited for its whole try duration (5 s) would
  // show here.
  EXPECT_LT(answered - *listening, 2500ms) << "passed on soon after the application listens";
}

TEST_F(WebFrontTest, ReloadAddsASiteAndAFailedValidationKeepsTheRunningConfiguration) {
  takeCaddyPorts();
  WebFront& web = front(settingsUnder(home_, true));
  useThisMachinesCaddy(web, true);
  web.configureStaticForDomains("p1", {"one.example.com"}, staticSite("one", "first site"), false);
  run(web.reload("p1"));
  ASSERT_TRUE(serves("one-example-com.localhost", "/", "first site"));

  web.configureStaticForDomains("p2", {"two.example.com"}, staticSite("two", "second site"), false);
  run(web.reload("p2"));
  EXPECT_THAT(readFile(web.siteFilePath("p2")), HasSubstr("http://two-example-com.localhost {"));
  EXPECT_THAT(logs(), HasSubstr("reloaded caddy config from " + web.caddyfilePath().string()));
  EXPECT_TRUE(serves("two-example-com.localhost", "/", "second site"));

  web.writeSiteFile("p3", "http://three.localhost {\n  no_such_directive\n}");
  EXPECT_THROW(run(web.reload()), exec::CommandError);
  EXPECT_THAT(logs(), HasSubstr("caddy config validation failed for " + web.caddyfilePath().string()));
  EXPECT_TRUE(serves("one-example-com.localhost", "/", "first site"));
  EXPECT_TRUE(serves("two-example-com.localhost", "/", "second site"));
  EXPECT_EQ(caddyRuns().size(), 1u);
  // Three reloads ran, but the first started the server, the second loaded into it and the third
  // failed its validation. Just the second one logs this message.
  EXPECT_EQ(countOf(logs(), "reloaded caddy config"), 1u);
}

TEST_F(WebFrontTest, RequestsDuringAReloadShareTheNextOne) {
  takeCaddyPorts();
  WebFront& web = front(settingsUnder(home_, true));
  useThisMachinesCaddy(web, true);
  web.configureStaticForDomains("p0", {"zero.example.com"}, staticSite("zero", "site 0"), false);
  // Caddy must be running before the six requests come. This first reload starts it and so does
  // not add to the count of reloads checked below.
  run(web.reload("p0"));

  // Six projects switch at once: they all ask before a reload starts, and share one, which loads
  // every site written before it started.
  int done = 0;
  for (int n = 1; n <= 6; ++n) {
    const std::string name = "site" + std::to_string(n);
    // The lambda is passed without being called, so co_spawn keeps the closure alive as long as
    // its coroutine. Calling it on the spot would destroy the closure at the end of the statement
    // and leave `n` and `name` dangling after the first pause.
    asio::co_spawn(
        loop_,
        [&, n, name]() -> asio::awaitable<void> {
          web.configureStaticForDomains("p" + std::to_string(n), {name + ".example.com"},
                                        staticSite(name, "site " + std::to_string(n)), false);
          co_await web.reload("p" + std::to_string(n));
          ++done;
        },
        asio::detached);
  }
  ASSERT_TRUE(runUntil([&] { return done == 6; }, 30s));
  EXPECT_EQ(countOf(logs(), "reloaded caddy config from"), 1u);
  for (int n = 1; n <= 6; ++n) {
    EXPECT_TRUE(serves("site" + std::to_string(n) + "-example-com.localhost", "/", "site " + std::to_string(n)));
  }
}

TEST_F(WebFrontTest, ASiteRefusedInASharedReloadFailsOnlyItsOwnRequestInEitherOrder) {
  takeCaddyPorts();
  WebFront& web = front(settingsUnder(home_, true));
  useThisMachinesCaddy(web, true);
  // A site put in place by hand serves the name that the domain clash.example.com would get: a
  // project that takes that domain is refused by Caddy (the same address twice).
  web.writeSiteFile("by-hand", "http://clash-example-com.localhost {\n  respond \"by hand\"\n}");
  // Gives the project a site and a name that work, so that a later refusal has something to return
  // to.
  web.configureStaticForDomains("moving", {"old.example.com"}, staticSite("old", "old site"), false);
  ASSERT_THAT(reloadTogether(web, {"moving"}), ElementsAre(""));
  const std::string previous = readFile(web.siteFilePath("moving"));

  struct Order {
    std::string good;
    bool goodFirst = false;
  };
  // Together the two changes are refused, so each is tried alone: the good one goes live and the
  // moving one fails. Both orders are run because the refused site may come before or after the
  // good one, and an attempt must not leave its text behind for the next.
  for (const Order& order : {Order{"good1", true}, Order{"good2", false}}) {
    SCOPED_TRACE(order.good);
    web.configureStaticForDomains(order.good, {order.good + ".example.com"}, staticSite(order.good, order.good), false);
    web.configureStaticForDomains("moving", {"clash.example.com"}, staticSite("new", "new site"), false);
    const auto outcomes =
        order.goodFirst ? reloadTogether(web, {order.good, "moving"}) : reloadTogether(web, {"moving", order.good});
    // The outcomes follow the order of the requests, so the position of the good site depends on
    // `goodFirst`.
    const std::string& good = outcomes[order.goodFirst ? 0 : 1];
    const std::string& refused = outcomes[order.goodFirst ? 1 : 0];
    EXPECT_EQ(good, "");
    EXPECT_THAT(refused, HasSubstr("ambiguous site definition")) << "Caddy's own message";
    EXPECT_TRUE(serves(order.good + "-example-com.localhost", "/", order.good));
    EXPECT_EQ(readFile(web.siteFilePath("moving")), previous);
    EXPECT_TRUE(serves("old-example-com.localhost", "/", "old site"));
    EXPECT_TRUE(serves("clash-example-com.localhost", "/", "by hand"));
    // Development mode takes the URLs from the names held, so this shows that the clashing name
    // was released and the old one taken back. The second round depends on it, as it starts from
    // the same state.
    EXPECT_EQ(web.servingUrls("moving", configWithDomains({})),
              std::vector<std::string>{"http://old-example-com.localhost:8080"})
        << "the refused site's names are given back";
  }
  // Each round has a refusal of the two changes together and one of the single site. The first is
  // reported as "loading them apart" and the second as a failed validation, so two rounds give two
  // of each.
  EXPECT_EQ(countOf(logs(), "caddy config validation failed for"), 2u) << "once per refused site";
  EXPECT_EQ(countOf(logs(), "loading them apart"), 2u);
  EXPECT_EQ(caddyRuns().size(), 1u);
}

TEST_F(WebFrontTest, AFailureThatNoSiteExplainsFailsEveryRequestOnce) {
  // No executable and a release storage that has none: every attempt fails at the install.
  testing::HttpTestServer storage(loop_.get_executor());
  WebFrontSettings settings = settingsUnder(home_, true);
  settings.releaseBase = "http://127.0.0.1:" + std::to_string(storage.port()) + "/releases/caddy";
  WebFront& web = front(settings);
  web.configureStaticForDomains("p1", {"one.example.com"}, staticSite("one", "one"), false);
  const auto oneAttempt = reloadTogether(web, {"p1"});
  ASSERT_NE(oneAttempt.front(), "");
  // An installation may send more than one request, so the number is measured on a single project
  // and not written down as a constant.
  const std::size_t requestsOfOneAttempt = storage.requests().size();

  // p1 is prepared again, because its failed change from above is no longer waiting.
  for (const std::string id : {"p1", "p2", "p3"}) {
    web.configureStaticForDomains(id, {id + ".example.com"}, staticSite(id, id), false);
  }
  EXPECT_THAT(reloadTogether(web, {"p1", "p2", "p3"}),
              ElementsAre(oneAttempt.front(), oneAttempt.front(), oneAttempt.front()));
  // One attempt for p1 alone and one for the three together make two. Trying the three sites apart
  // would add further attempts, which could not help when the executable is missing.
  EXPECT_EQ(storage.requests().size(), 2 * requestsOfOneAttempt) << "tried once, not once per site";
  EXPECT_FALSE(std::filesystem::exists(web.siteFilePath("p2"))) << "a site that failed is taken back";

  // Sites that Caddy refused before any change: no change explains it, and it is logged once.
  useThisMachinesCaddy(web, true);
  web.writeSiteFile("broken", "http://broken.localhost {\n  no_such_directive\n}");
  for (const std::string id : {"p1", "p2", "p3"}) {
    web.configureStaticForDomains(id, {id + ".example.com"}, staticSite(id, id), false);
  }
  // Caddy refuses the three changes together and then the previous sites as well, because the
  // broken file is part of both. That settles that no change is to blame, so every request gets
  // the same error and the log gets one entry.
  const auto refused = reloadTogether(web, {"p1", "p2", "p3"});
  EXPECT_THAT(refused, ElementsAre(HasSubstr("no_such_directive"), HasSubstr("no_such_directive"),
                                   HasSubstr("no_such_directive")));
  EXPECT_EQ(countOf(logs(), "caddy config validation failed for"), 1u);
  EXPECT_FALSE(std::filesystem::exists(web.siteFilePath("p1")));
  EXPECT_THAT(caddyRuns(), IsEmpty());
}

TEST_F(WebFrontTest, ReloadWhileTheStartedCaddyIsSilentStartsNoSecondOne) {
  takeCaddyPorts();
  WebFront& web = front(settingsUnder(home_, true));
  // The started Caddy opens its admin endpoint only after 1.5 s, as a Caddy that boots slowly.
  useThisMachinesCaddyBehindAScript(web, "sleep 1.5");
  // The script sleeps before `caddy run` alone, so validation and loading are not slowed. The
  // admin endpoint stays silent although the process is there, and that is when a careless reload
  // would start another one.
  web.configureStaticForDomains("p1", {"one.example.com"}, staticSite("one", "first site"), false);
  web.configureStaticForDomains("p2", {"two.example.com"}, staticSite("two", "second site"), false);

  auto twoReloads = [&]() -> asio::awaitable<void> {
    // Both queue at once; the second runs as soon as the first has started Caddy.
    auto first = web.reload("p1");
    auto second = web.reload("p2");
    co_await std::move(first);
    co_await std::move(second);
  };
  const auto start = std::chrono::steady_clock::now();
  run(twoReloads());

  EXPECT_GE(std::chrono::steady_clock::now() - start, 1500ms) << "the second reload did not wait";
  // The first reload gets its site live by starting Caddy, the second by loading into it, which
  // gives one line of each kind.
  EXPECT_EQ(countOf(logs(), "caddy is not running, starting it now"), 1u);
  EXPECT_EQ(countOf(logs(), "reloaded caddy config from"), 1u);
  EXPECT_TRUE(serves("two-example-com.localhost", "/", "second site"));
  // Leaves time for a second process to appear before the processes are counted.
  runFor(500ms);
  EXPECT_EQ(caddyRuns().size(), 1u);
}

TEST_F(WebFrontTest, RestartsFiveSecondsAfterAnExitWithAFailureStatus) {
  takeCaddyPorts();
  WebFront& web = front(settingsUnder(home_, true));
  useThisMachinesCaddy(web, true);
  // A configuration that `caddy run` refuses: it exits with status 1.
  web.writeSiteFile("p1", "http://p1.localhost {\n  no_such_directive\n}");
  // The restart pause begins at the exit, which comes after the start: the bounds count from here.
  const auto beforeStart = std::chrono::steady_clock::now();
  // Called directly, because a reload would validate first and refuse the broken site, and `caddy
  // run` would never get to see it.
  web.startInBackground();

  const std::string crashed = "🛜 🚨 caddy exited unexpectedly. see " + web.logPath().string();
  ASSERT_TRUE(runUntil([&] { return logs().find(crashed) != std::string::npos; }, 10s));
  EXPECT_THAT(logs(), HasSubstr("Command failed with exit code 1: " + web.executablePath().string() + " run --config " +
                                web.caddyfilePath().string() + " --adapter caddyfile"));
  web.writeSiteFile("p1", "http://p1-example-com.localhost {\n  respond \"back again\"\n}");

  // Looks 4000 ms after the start, which is before the pause of 5000 ms can be over, since the
  // pause begins at the exit or later. The result is not checked, because running into the limit
  // would do no harm here.
  runUntil([&] { return std::chrono::steady_clock::now() >= beforeStart + 4000ms; }, 5s);
  EXPECT_THAT(caddyRuns(), IsEmpty()) << "restarted before the pause was over";
  EXPECT_EQ(countOf(logs(), "caddy started in the background"), 1u);
  // The site was repaired during the pause, so the restarted Caddy reads a configuration it
  // accepts. The 8 s cover the rest of the pause and the time Caddy needs to start.
  EXPECT_TRUE(serves("p1-example-com.localhost", "/", "back again", 8s));
  EXPECT_GE(std::chrono::steady_clock::now() - beforeStart, 5000ms);
  EXPECT_EQ(countOf(logs(), "caddy started in the background"), 2u);
  EXPECT_EQ(countOf(logs(), "caddy exited unexpectedly"), 1u);
}

TEST_F(WebFrontTest, NoRestartAfterAnEndBySignalOrWithStatusZero) {
  takeCaddyPorts();
  WebFrontSettings settings = settingsUnder(home_, true);
  // A short pause, so that a restart that should not happen would show.
  settings.restartPause = 200ms;
  WebFront& web = front(settings);
  useThisMachinesCaddy(web, true);
  web.configureStaticForDomains("p1", {"p1.example.com"}, staticSite("p1", "site"), false);

  run(web.reload("p1"));
  ASSERT_TRUE(serves("p1-example-com.localhost", "/", "site"));
  const auto killed = caddyRuns();
  // Exactly one process must be found, or the signal might go to the wrong one. Waiting 1500 ms
  // afterwards covers the shortened pause of 200 ms several times over, so a wrongly planned
  // restart would have happened by then.
  ASSERT_EQ(killed.size(), 1u);
  ::kill(killed.front(), SIGKILL);
  runFor(1500ms);
  EXPECT_THAT(caddyRuns(), IsEmpty());

  // The next reload finds no server and starts one; `caddy stop` ends it with status 0.
  run(web.reload());
  EXPECT_EQ(countOf(logs(), "caddy is not running, starting it now"), 2u);
  ASSERT_TRUE(serves("p1-example-com.localhost", "/", "site"));
  // The address is given because this Caddy does not listen on the default admin endpoint where
  // `caddy stop` would look.
  run(exec::run(web.executablePath().string(), {"stop", "--address", web.adminAddress()}, exec::RunOptions()));
  runFor(1500ms);
  EXPECT_THAT(caddyRuns(), IsEmpty());

  // Two starts, and both were asked for by a reload. A third one would mean that an end by signal
  // or with status 0 was taken for a crash.
  EXPECT_EQ(countOf(logs(), "caddy started in the background"), 2u);
  EXPECT_THAT(logs(), Not(HasSubstr("exited unexpectedly")));
}

TEST(WebFrontSupervisionTest, TheEleventhUnexpectedExitIsFatalWithStatusOne) {
  // The locals stand in the same order as the fixture's members and for the same reason: the front
  // goes first, and the sweep ends leftover processes before the directory is removed. The ports
  // lock is left out because no Caddy here gets as far as serving.
  testing::TempDir dir;
  ScopedEnv env(caddyEnvironment(dir.path()));
  testing::ProcessSweep sweep(dir.path().string());
  // An agent whose Caddy cannot boot: every start exits with status 1.
  asio::io_context loop;
  testing::CaptureConsole console(loop);
  const log::Logger logger = console.logger("cairnfield");
  installer::Installer installer(loop.get_executor(), logger);
  WebFrontSettings settings = settingsUnder(dir / "home", true);
  settings.restartPause = 10ms;
  std::vector<int> fatalStatuses;
  // Stands in for ending the process. Stopping the loop makes run_for return right away, and the
  // handler must be set before the front is created, because the front receives a copy of the
  // settings.
  settings.onFatal = [&](int status) {
    fatalStatuses.push_back(status);
    loop.stop();
  };
  WebFront web(loop.get_executor(), logger, installer, settings);
  useThisMachinesCaddy(web, true);
  web.writeSiteFile("p1", "http://p1.localhost {\n  no_such_directive\n}");
  web.startInBackground();
  // The 60 s are an upper bound for the case that the handler is never called, in which the empty
  // list of statuses then fails the test.
  loop.run_for(60s);

  EXPECT_THAT(fatalStatuses, ElementsAre(1));
  const std::string text = console.out() + console.err();
  // The first start is attempt 0 and is followed by restarts 1 to 10, so there are 11 starts. Each
  // ends with status 1, which gives 11 exits, and the last of them finds no attempt left.
  EXPECT_EQ(countOf(text, "caddy exited unexpectedly"), 11u);
  EXPECT_THAT(text, ContainsRegex("caddy has continuously failed to boot. please see [^\n]*caddy.log. shutting down "
                                  "cairnfield for now."));
  EXPECT_EQ(countOf(text, "caddy started in the background"), 11u) << "no start after the fatal exit";
}

}  // namespace
}  // namespace cairnfield::caddy
