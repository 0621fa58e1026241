/*
 * Pins the exact text of the generated Caddy configuration and the refusal of values that cannot
 * stand in it as one token. The first tests compare whole files, with both line ends and in both
 * modes, because a single changed blank matters where a file is recognised by its text. The later
 * ones feed caddyPath and checkSiteAddress directly, then go through the file builders to show
 * that these pass every refusal on as an exception.
 */
#include "agent/host/caddy/caddyfile.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace cairnfield::caddy {
namespace {

using ::testing::HasSubstr;

// The admin address has a default so that tests about other settings can leave it out; it is a
// valid one, so a refusal in such a test comes from the root or the log path.
GlobalCaddyfileSettings globalSettings(bool developmentMode, std::string root, std::string log,
                                       std::string adminAddress = "unix/@cairnfield-caddy-admin-0123") {
  GlobalCaddyfileSettings settings;
  settings.developmentMode = developmentMode;
  settings.storageRoot = root;
  settings.logPath = log;
  settings.adminAddress = adminAddress;
  return settings;
}

TEST(CaddyfileTest, GlobalFileInNormalAndDevelopmentMode) {
  EXPECT_EQ(globalCaddyfileText(globalSettings(false, "/home/ann/.config/cairnfield/caddy/data",
                                               "/home/ann/.config/cairnfield/caddy/caddy.log"),
                                "\n"),
            "{\n"
            "  admin unix/@cairnfield-caddy-admin-0123\n"
            "  persist_config off\n"
            "  skip_install_trust\n"
            "  storage file_system {\n"
            "    root /home/ann/.config/cairnfield/caddy/data\n"
            "  }\n"
            "  log {\n"
            "    output file /home/ann/.config/cairnfield/caddy/caddy.log {\n"
            "      roll_size 10MiB\n"
            "      roll_keep 4\n"
            "    }\n"
            "  }\n"
            "}\n"
            "\n"
            "import sites/*.caddy\n");

  // The Windows form changes three things at once: backslashes become slashes, the blank in "Ann
  // Lee" puts both paths in quotes, and each line ends with "\r\n". A POSIX std::filesystem::path
  // keeps backslashes as ordinary characters, so these paths reach caddyPath unchanged there too.
  EXPECT_EQ(globalCaddyfileText(globalSettings(true, "C:\\Users\\Ann Lee\\.config\\cairnfield\\caddy\\data",
                                               "C:\\Users\\Ann Lee\\.config\\cairnfield\\caddy\\caddy.log"),
                                "\r\n"),
            "{\r\n"
            "  admin unix/@cairnfield-caddy-admin-0123\r\n"
            "  persist_config off\r\n"
            "  skip_install_trust\r\n"
            "  http_port 8080\r\n"
            "  auto_https off\r\n"
            "  storage file_system {\r\n"
            "    root \"C:/Users/Ann Lee/.config/cairnfield/caddy/data\"\r\n"
            "  }\r\n"
            "  log {\r\n"
            "    output file \"C:/Users/Ann Lee/.config/cairnfield/caddy/caddy.log\" {\r\n"
            "      roll_size 10MiB\r\n"
            "      roll_keep 4\r\n"
            "    }\r\n"
            "  }\r\n"
            "}\r\n"
            "\r\n"
            "import sites/*.caddy\r\n");
}

TEST(CaddyfileTest, EarlierGlobalFileIsExactlyWhatAgentsWroteBeforeTheAdminEndpointMoved) {
  // Agents tell their own earlier file from one written by hand by this text: it must not change.
  const GlobalCaddyfileSettings settings =
      globalSettings(false, "/home/ann/.config/cairnfield/caddy/data", "/home/ann/.config/cairnfield/caddy/caddy.log");
  // The settings do hold an admin address, but this form ignores it: there is no `admin` line, and
  // the log has no block with roll options.
  EXPECT_EQ(earlierGlobalCaddyfileText(settings, "\n"),
            "{\n"
            "  persist_config off\n"
            "  skip_install_trust\n"
            "  storage file_system {\n"
            "    root /home/ann/.config/cairnfield/caddy/data\n"
            "  }\n"
            "  log {\n"
            "    output file /home/ann/.config/cairnfield/caddy/caddy.log\n"
            "  }\n"
            "}\n"
            "\n"
            "import sites/*.caddy\n");
  // Development mode adds its two lines in the earlier form as well. Only the head of the file is
  // compared, since the rest is covered above.
  GlobalCaddyfileSettings development = settings;
  development.developmentMode = true;
  EXPECT_THAT(
      earlierGlobalCaddyfileText(development, "\r\n"),
      HasSubstr("{\r\n  persist_config off\r\n  skip_install_trust\r\n  http_port 8080\r\n  auto_https off\r\n"));
}

// The addresses are joined in the order given and keep their upper-case letters. Unlike the global
// file, a site file has no line end after its closing brace.
TEST(CaddyfileTest, StaticSiteHoldsTryFilesOnlyForSinglePageApplications) {
  const std::vector<std::string> addresses{"example.com", "WWW.example.com"};
  EXPECT_EQ(staticSiteText(addresses, "/srv/site/dist", true, "\n"),
            "example.com, WWW.example.com {\n"
            "  root * /srv/site/dist\n"
            "  encode zstd gzip\n"
            "  try_files {path} /index.html\n"
            "  file_server\n"
            "}");
  EXPECT_EQ(staticSiteText({"http://example-com.localhost"}, "C:\\srv\\site\\dist", false, "\r\n"),
            "http://example-com.localhost {\r\n"
            "  root * C:/srv/site/dist\r\n"
            "  encode zstd gzip\r\n"
            "  file_server\r\n"
            "}");
}

// The port is passed as a double and must still come out as a plain integer, "3000" and not
// "3000.0". The durations come from kProxyTryDuration and kProxyTryInterval: 5000 ms at one try
// per 25 ms leaves room for about 200 tries.
TEST(CaddyfileTest, ServerSiteProxiesToTheLoopbackPortAndWaitsForIt) {
  EXPECT_EQ(serverSiteText({"api.example.com"}, 3000, "\n"),
            "api.example.com {\n"
            "  encode zstd gzip\n"
            "  reverse_proxy 127.0.0.1:3000 {\n"
            "    lb_try_duration 5000ms\n"
            "    lb_try_interval 25ms\n"
            "  }\n"
            "}");
  EXPECT_EQ(serverSiteText({"http://api-example-com.localhost"}, 65535, "\r\n"),
            "http://api-example-com.localhost {\r\n"
            "  encode zstd gzip\r\n"
            "  reverse_proxy 127.0.0.1:65535 {\r\n"
            "    lb_try_duration 5000ms\r\n"
            "    lb_try_interval 25ms\r\n"
            "  }\r\n"
            "}");
}

TEST(CaddyfileTest, PathsBecomeOneToken) {
  struct Case {
    std::string path;
    std::string written;
  };
  // A tab counts as white space, not as a control character, so it leads to quotes and not to a
  // refusal. A comma is allowed in a path, although checkSiteAddress refuses it, because there it
  // would separate two addresses. In the last case "<<" stands after "C:/", not at the start of
  // the word, so no quotes are needed.
  const Case cases[] = {
      {"/srv/site/dist", "/srv/site/dist"},
      {"C:\\srv\\site\\dist", "C:/srv/site/dist"},
      {"/home/ann lee/site", "\"/home/ann lee/site\""},
      {"/home/ann\tlee", "\"/home/ann\tlee\""},
      {"/home/ann\xC2\xA0lee", "\"/home/ann\xC2\xA0lee\""},  // no-break space: a blank to the reader
      {"/srv/caf\xC3\xA9,menu", "/srv/caf\xC3\xA9,menu"},
      {"<<EOF", "\"<<EOF\""},  // would open a heredoc at the end of its line
      {"C:\\<<x", "C:/<<x"},
  };
  for (const Case& c : cases) EXPECT_EQ(caddyPath(c.path), c.written) << c.path;
}

TEST(CaddyfileTest, RefusesWhatCannotBeOneToken) {
  struct Case {
    std::string text;
    bool path;  // false: a site address
    std::string reason;
  };
  // The text is scanned from the left and the first forbidden character gives the reason:
  // "example.com {" fails for its blank, not its brace, and "/srv/site\n}\n:80 {" for its first
  // line break. The string with the zero byte needs its length, 7, because a plain literal would
  // end at that byte. The byte order mark is split from "a.example" because the "a" would
  // otherwise be read as another hex digit of the escape.
  const Case cases[] = {
      {"/srv/{env.SECRET}", true, "it holds a brace"},
      {"/srv/site\n}\n:80 {", true, "it holds a line break"},
      {"/srv/site\r", true, "it holds a line break"},
      {"/srv/\"x", true, "it holds a quote"},
      {"/srv/`x`", true, "it holds a quote"},
      {"/srv/#x", true, "it holds \"#\""},
      {std::string("/srv/\0x", 7), true, "it holds a control character"},
      {"", true, "it is empty"},
      {"example.com {", false, "it holds white space"},
      {"example.com\n}", false, "it holds a line break"},
      {"example.com/{$HOME}", false, "it holds a brace"},
      {"example.com#x", false, "it holds \"#\""},
      {"example.com\"", false, "it holds a quote"},
      {"a.com,b.com", false, "it holds a comma"},
      {"example.com\xE3\x80\x80", false, "it holds white space"},  // ideographic space
      {"", false, "it is empty"},
      // The reader drops a backslash before a blank and joins it with a brace: "a\ {" is "a", "\{".
      {"a.example\\", false, "it holds a backslash"},
      {"a\\<b.example", false, "it holds a backslash"},
      // At the start of a site file these are no addresses to the reader.
      {"import", false, "it reads as the import directive"},
      {"@a.example", false, "it reads as a request matcher"},
      {"(a.example)", false, "it reads as the name of a snippet or a route"},
      {"&(a.example)", false, "it reads as the name of a snippet or a route"},
      {"\xEF\xBB\xBF"
       "a.example",
       false, "it begins with a byte order mark"},
  };
  for (const Case& c : cases) {
    try {
      if (c.path) {
        caddyPath(c.text);
      } else {
        checkSiteAddress(c.text);
      }
      // Reached only when the text was accepted, which would otherwise pass unnoticed.
      ADD_FAILURE() << "accepted " << c.text;
    } catch (const std::invalid_argument& error) {
      // A substring is enough, since some reasons go on: the one for the byte order mark adds what
      // the reader does with it.
      EXPECT_THAT(error.what(), HasSubstr(" cannot be written into a caddy file: " + c.reason)) << c.text;
      EXPECT_THAT(error.what(), HasSubstr(c.path ? "the path \"" : "the site address \""));
      // The refused text is shown as a JSON string, so a line break in it appears as a backslash
      // and an "n".
      EXPECT_EQ(std::string(error.what()).find('\n'), std::string::npos) << "the message stays on one line";
    }
  }
  // The builders check what they are given by themselves. In the second call the first address is
  // fine, so the refusal proves that the whole list is checked.
  EXPECT_THROW(staticSiteText({"a.com {"}, "/srv", false, "\n"), std::invalid_argument);
  EXPECT_THROW(serverSiteText({"a.com", "b.com\n"}, 80, "\n"), std::invalid_argument);
  EXPECT_THROW(globalCaddyfileText(globalSettings(false, "/data}", "/log"), "\n"), std::invalid_argument);
  // The empty address is refused by globalCaddyfileText itself, the other two by caddyPath.
  for (const char* admin : {"", "unix/@a\n}", "unix/@a{"}) {
    EXPECT_THROW(globalCaddyfileText(globalSettings(false, "/data", "/log", admin), "\n"), std::invalid_argument)
        << admin;
  }
  // Letters beyond ASCII and the colon before a port are plain characters. The literal is split
  // because "c" is a hex digit too.
  EXPECT_NO_THROW(
      checkSiteAddress("b\xC3\xBC"
                       "cher.example:8443"));
  // Near misses of the refused forms: "import" counts only as the whole address, "@" and the byte
  // order mark only at the start, and "(" only together with a closing ")".
  for (const char* address : {"imports.example", "a@b.example", "(a.example", "a.example\xEF\xBB\xBF"}) {
    EXPECT_NO_THROW(checkSiteAddress(address)) << address;
  }
}

// The reader reads bytes that are not UTF-8 as U+FFFD, so such a path would name another
// directory; an overlong form must not pass as the character it spells, nor a surrogate as text.
TEST(CaddyfileTest, RefusesTextThatIsNotUtf8) {
  const std::string cases[] = {
      "\xE0\x80\xA0",      // overlong blank
      "\xE0\x81\xBB",      // overlong "{"
      "\xC0\xBB",          // overlong "{", two bytes
      "\xF0\x80\x80\xA3",  // overlong "#", four bytes
      "\xED\xA0\x80",      // high surrogate
      "\xED\xBF\xBF",      // low surrogate
      "\xF4\x90\x80\x80",  // above U+10FFFF
      "\xE9",              // Latin-1
      "\xC3",              // cut sequence
  };
  for (const std::string& bytes : cases) {
    for (const bool path : {true, false}) {
      // The bytes stand between plain characters, and the "y" after them is no continuation byte,
      // so it cannot complete a cut sequence.
      const std::string text = (path ? "/srv/x" : "x.example") + bytes + "y";
      try {
        // Both branches of the conditional must have the same type; the cast makes the first one
        // void, like checkSiteAddress.
        path ? (void)caddyPath(text) : checkSiteAddress(text);
        ADD_FAILURE() << "accepted " << text;
      } catch (const std::invalid_argument& error) {
        EXPECT_THAT(error.what(), HasSubstr(" cannot be written into a caddy file: it is not valid UTF-8")) << text;
      }
    }
  }
}

}  // namespace
}  // namespace cairnfield::caddy
