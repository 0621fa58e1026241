/*
 * Runs the real Git client against the test server, inside one event loop that carries both the
 * server's coroutines and the client process. Fixture repositories are filled synchronously before
 * the loop starts; the client then lists, clones or fetches over HTTP, and the tests compare what
 * arrived with the commit ids from the fixture. The server's request record shows what the client
 * sent on the wire.
 */
#include "tests/support/git_http_server.hpp"

#include "agent/exec/command_runner.hpp"
#include "tests/support/git_repos.hpp"
#include "tests/support/run_loop.hpp"
#include "tests/support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <fstream>
#include <sstream>

namespace cairnfield::testing {
namespace {

namespace asio = boost::asio;
using ::testing::HasSubstr;

// Git as a client of the server: no configuration of the user, the password from an askpass
// script, never a terminal prompt.
class GitClient {
 public:
  // Git runs the askpass program and reads the password from its output, so the script needs the
  // execute permission. It takes the password from the environment, which lets one script serve
  // every call. The file lies in `dir`, which must outlive the client.
  explicit GitClient(const TempDir& dir) : askpass_(dir / "askpass.sh") {
    std::ofstream(askpass_) << "#!/bin/sh\necho \"$TEST_PASSWORD\"\n";
    std::filesystem::permissions(askpass_, std::filesystem::perms::owner_all);
  }

  // Arguments as one text split at blanks; g++ 12 cannot take braced lists inside co_await.
  asio::awaitable<exec::RunResult> run(std::string arguments, std::string password, std::filesystem::path cwd) {
    exec::RunOptions options;
    options.cwd = std::move(cwd);
    options.env = {{"GIT_CONFIG_NOSYSTEM", "1"},
                   {"GIT_CONFIG_GLOBAL", "/dev/null"},
                   {"GIT_ASKPASS", askpass_.string()},
                   {"GIT_TERMINAL_PROMPT", "0"},
                   {"TEST_PASSWORD", std::move(password)}};
    std::vector<std::string> argv;
    std::istringstream words(arguments);
    for (std::string word; words >> word;) argv.push_back(word);
    std::string program = "/usr/bin/git";
    co_return co_await exec::run(std::move(program), std::move(argv), std::move(options));
  }

 private:
  std::filesystem::path askpass_;
};

CredentialCheck fixedCredentials() {
  return [](std::string_view, std::string_view user, std::string_view password) {
    return user == "x-access-token" && password == "s3cret";
  };
}

TEST(GitHttpServerTest, ServesRepositoriesToAuthenticatedClientsOnly) {
  TempDir dir;
  GitRepos repos(dir / "repos");
  repos.create("acme/site.git");
  const std::string first = repos.commit("acme/site.git", "main", {{"README.md", "one\n"}}, "first");
  // Adds to the tree of the first commit, whereas "feature" below starts as a new branch without a
  // parent.
  const std::string second = repos.commit("acme/site.git", "main", {{"src/app.js", "two\n"}}, "second");
  const std::string feature = repos.commit("acme/site.git", "feature", {{"f.txt", "f\n"}}, "feature");
  EXPECT_EQ(repos.git("acme/site.git", {"rev-parse", second + "^"}), first);

  runLoop([&](asio::io_context& loop) -> asio::awaitable<void> {
    GitHttpServer server(loop.get_executor(), repos.root(), fixedCredentials());
    GitClient client(dir);
    const std::string remote = "http://x-access-token@" + server.baseUrl().substr(7) + "/acme/site.git";

    const auto heads = co_await client.run("ls-remote " + remote, "s3cret", dir.path());
    // Each line of ls-remote is an id, a tab and the full reference name.
    EXPECT_THAT(heads.stdout, HasSubstr(second + "\trefs/heads/main"));
    EXPECT_THAT(heads.stdout, HasSubstr(feature + "\trefs/heads/feature"));

    co_await client.run("clone --quiet " + remote + " checkout", "s3cret", dir.path());
    std::ifstream app(dir / "checkout" / "src" / "app.js");
    std::string content;
    std::getline(app, content);
    EXPECT_EQ(content, "two");

    // The count before the attempt with the wrong password, to show below that this attempt
    // reached the server.
    const auto refused = server.requests().size();
    try {
      co_await client.run("ls-remote " + remote, "wrong", dir.path());
      // Reached only when the command succeeds, since a failing one throws.
      ADD_FAILURE() << "a wrong password was accepted";
    } catch (const exec::CommandError& error) {
      EXPECT_THAT(error.stderr, HasSubstr("Authentication failed"));
    }
    EXPECT_GT(server.requests().size(), refused);
    // The last request carried credentials, so it was the check that refused it and not a missing
    // header.
    EXPECT_TRUE(server.requests().back().header("authorization").has_value());
  });
}

TEST(GitHttpServerTest, AcceptsGzipRequestBodies) {
  TempDir dir;
  GitRepos repos(dir / "repos");
  repos.create("acme/many.git");
  // Thirty branch tips make a fetch request larger than the size from which Git compresses it.
  for (int n = 0; n < 30; ++n) {
    // Each branch starts its own history, so no tip is reachable from another and the client must
    // ask for all thirty. A line asking for one SHA-1 id takes 50 bytes, which makes about 1500 in
    // all.
    repos.commit("acme/many.git", "b" + std::to_string(n), {{"n.txt", std::to_string(n)}}, "tip " + std::to_string(n));
  }
  runGit({"init", "--quiet", "--bare", (dir / "client.git").string()}, dir.path());

  runLoop([&](asio::io_context& loop) -> asio::awaitable<void> {
    GitHttpServer server(loop.get_executor(), repos.root(), fixedCredentials());
    GitClient client(dir);
    const std::string remote = "http://x-access-token@" + server.baseUrl().substr(7) + "/acme/many.git";
    // No shell is involved, so the asterisks reach Git unexpanded.
    co_await client.run("fetch --quiet " + remote + " refs/heads/*:refs/heads/*", "s3cret", dir / "client.git");
    bool compressed = false;
    // A fetch takes several requests and the small ones stay uncompressed, so one compressed
    // request is enough.
    for (const auto& request : server.requests())
      compressed = compressed || request.header("content-encoding") == "gzip";
    EXPECT_TRUE(compressed);
  });
  // Equal tips show that the compressed request was understood, not merely received.
  EXPECT_EQ(runGit({"rev-parse", "refs/heads/b29"}, dir / "client.git"),
            repos.git("acme/many.git", {"rev-parse", "b29"}));
}

}  // namespace
}  // namespace cairnfield::testing
