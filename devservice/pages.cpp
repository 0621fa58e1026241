/*
 * Builds the service's web pages as complete HTML strings from the data the caller hands in;
 * nothing is stored between calls. Each public page function assembles its own body markup and
 * passes it to `page`, which adds the head, the style sheet and the closing tags. `page` inserts
 * that body as it stands, so escaping has to happen where a value is joined into the markup,
 * through `htmlEscaped`. The form of the approval page posts to "/device", and its field names are
 * what the handler of that address gets to read.
 */
#include "devservice/pages.hpp"

#include "agent/base/text.hpp"
#include "agent/records/instant.hpp"

namespace cairnfield::devservice {

namespace {

// The class names here are repeated as plain text in the markup below, so a rename has to be made
// in both places. The text goes into the style element unescaped.
constexpr std::string_view kStyle = R"(
body { font: 16px/1.5 system-ui, sans-serif; margin: 0; background: #f5f6f4; color: #1d2320; }
main { max-width: 52rem; margin: 3rem auto; padding: 0 1.5rem; }
h1 { font-size: 1.5rem; margin-bottom: .25rem; }
.card { background: #fff; border: 1px solid #d9ddd8; border-radius: 8px; padding: 1.5rem; margin: 1.5rem 0; }
.code { font: 600 2rem/1.2 ui-monospace, monospace; letter-spacing: .15em; }
button { font: inherit; padding: .5rem 1.25rem; border-radius: 6px; border: 1px solid #7b857f; cursor: pointer; }
button.approve { background: #2f6b4f; border-color: #2f6b4f; color: #fff; }
button.deny { background: #fff; color: #8a2a22; border-color: #8a2a22; }
table { border-collapse: collapse; width: 100%; }
th, td { text-align: left; padding: .4rem .6rem; border-bottom: 1px solid #e4e7e3; vertical-align: top; }
th { font-size: .8rem; text-transform: uppercase; letter-spacing: .05em; color: #59625d; }
.online { color: #2f6b4f; } .offline { color: #8a2a22; } .muted { color: #59625d; }
)";

// Only `title` is escaped here. `content` is markup already, and escaping it would show the tags
// as text, so callers must escape the values inside it first.
std::string page(std::string_view title, const std::string& content) {
  return "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>" +
         htmlEscaped(title) + "</title>\n<style>" + std::string(kStyle) + "</style>\n</head>\n<body>\n<main>\n" +
         content + "</main>\n</body>\n</html>\n";
}

// Keeps the first 19 characters, the length of YYYY-MM-DDThh:mm:ss, and so drops the fraction and
// zone that may follow. The " UTC" suffix is fixed text; no conversion is done here.
std::string timeText(records::Instant instant) {
  std::string text = records::formatInstant(instant);
  return text.substr(0, 19) + " UTC";
}

}  // namespace

std::string htmlEscaped(std::string_view text) {
  std::string escaped;
  // A lower bound only: the string grows beyond it when a character is replaced by a longer
  // reference.
  escaped.reserve(text.size());
  // One pass over the input, so the & of a reference just written is never escaped again: `a<b&`
  // becomes `a&lt;b&amp;`. The bytes of multi-byte UTF-8 characters match no case and are copied
  // unchanged. Both quote characters are replaced so that the result also fits inside a quoted
  // attribute.
  for (char c : text) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '"':
        escaped += "&quot;";
        break;
      case '\'':
        escaped += "&#39;";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

// The user code goes in twice: once for the user to compare with the machine, once as a hidden
// field, because the visible text is not submitted. Both buttons are named "decision", and a
// browser sends only the value of the one pressed, so a single form carries either answer.
std::string approvalPage(std::string_view userCode, std::string_view formToken) {
  return page("Approve a device",
              "<h1>Approve a device</h1>\n"
              "<p class=\"muted\">A machine asks to sign in to this deployment service as you.</p>\n"
              "<div class=\"card\">\n<p>Check that this code matches the one the machine shows:</p>\n"
              "<p><code id=\"user-code\" class=\"code\">" +
                  htmlEscaped(userCode) +
                  "</code></p>\n"
                  "<form method=\"post\" action=\"/device\">\n"
                  "<input type=\"hidden\" name=\"user_code\" value=\"" +
                  htmlEscaped(userCode) +
                  "\">\n"
                  "<input type=\"hidden\" name=\"form_token\" value=\"" +
                  htmlEscaped(formToken) +
                  "\">\n"
                  "<button id=\"approve\" class=\"approve\" name=\"decision\" value=\"approve\">Approve</button>\n"
                  "<button id=\"deny\" class=\"deny\" name=\"decision\" value=\"deny\">Deny</button>\n"
                  "</form>\n</div>\n");
}

std::string decisionPage(bool approved, std::string_view userCode) {
  // The code is escaped while this sentence is built, so `outcome` is joined into the page below
  // without a second escaping, which would show references as text.
  const std::string outcome =
      approved ? "Approved. The machine with code " + htmlEscaped(userCode) +
                     " is signed in; you can return to its terminal."
               : "Denied. The machine with code " + htmlEscaped(userCode) + " was refused and is not signed in.";
  // The explicit std::string makes the first + a string concatenation; a literal and the pointer
  // chosen by the conditional could not be added.
  return page(approved ? "Device approved" : "Device denied", std::string("<h1>") +
                                                                  (approved ? "Device approved" : "Device denied") +
                                                                  "</h1>\n"
                                                                  "<div class=\"card\"><p id=\"outcome\">" +
                                                                  outcome +
                                                                  "</p></div>\n"
                                                                  "<p><a href=\"/\">Service status</a></p>\n");
}

// One wording covers codes that were never issued, have expired or were used, so the caller need
// not tell them apart.
std::string unknownCodePage(std::string_view userCode) {
  return page("Unknown code",
              "<h1>Unknown code</h1>\n<div class=\"card\"><p id=\"outcome\">No sign-in is waiting for the code " +
                  htmlEscaped(userCode) +
                  ". It may have expired or been used already; run the machine's setup again.</p></div>\n");
}

std::string statusPage(const std::vector<AgentEntry>& agents, const std::vector<DevProject>& projects,
                       std::string_view projectsFile, std::chrono::milliseconds onlineWindow) {
  // Taken once before the loop, so that every row is judged against the same moment.
  const auto now = std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
  std::string content = "<h1>Deployment service</h1>\n<p class=\"muted\">Local development service.</p>\n";

  content +=
      "<div class=\"card\">\n<h2>Machines</h2>\n<table id=\"agents\">\n"
      "<thead><tr><th>Name</th><th>State</th><th>Last heartbeat</th><th>System</th><th>Agent id</th>"
      "</tr></thead>\n<tbody>\n";
  for (const auto& agent : agents) {
    // The window's end is included: with a window of 90 s, a heartbeat 90,000 ms old is online and
    // one 90,001 ms old is offline. A heartbeat stamped later than `now` gives a negative age and
    // also counts as online.
    const bool online = now - agent.lastSeenAt <= onlineWindow;
    // Each branch of the conditional supplies the class name, the quote and bracket that close the
    // tag, and the visible word, so the colour and the text cannot disagree.
    content += "<tr><td class=\"name\">" + htmlEscaped(agent.name) + "</td><td class=\"" +
               (online ? "online\">online" : "offline\">offline") + "</td><td class=\"last-heartbeat\">" +
               timeText(agent.lastSeenAt) + "</td><td>" + htmlEscaped(agent.os) + " " + htmlEscaped(agent.arch) +
               (agent.version ? " · " + htmlEscaped(*agent.version) : std::string()) + "</td><td class=\"muted\">" +
               htmlEscaped(agent.id) + "</td></tr>\n";
  }
  // The colspan has to equal the number of header cells above, five here and six in the projects
  // table.
  if (agents.empty()) content += "<tr><td colspan=\"5\" class=\"muted\">No machine has registered yet.</td></tr>\n";
  content += "</tbody>\n</table>\n</div>\n";

  content +=
      "<div class=\"card\">\n<h2>Projects assigned to every machine</h2>\n<table id=\"projects\">\n"
      "<thead><tr><th>Name</th><th>Kind</th><th>Branch</th><th>Domains</th><th>Enabled</th>"
      "<th>Repository</th></tr></thead>\n<tbody>\n";
  // The binding follows the member order of DevProject: first the record, then the repository
  // path.
  for (const auto& [project, repository] : projects) {
    const bool isStatic = project.config.isStatic();
    content += "<tr><td class=\"name\">" + htmlEscaped(project.name) + "</td><td>" +
               (isStatic ? "static site" : "server") + "</td><td>" + htmlEscaped(project.config.branch) + "</td><td>" +
               htmlEscaped(joined(project.config.domains, ", ")) + "</td><td>" +
               (project.config.enabled ? "yes" : "no") + "</td><td class=\"muted\">" +
               htmlEscaped(repository.string()) + "</td></tr>\n";
  }
  if (projects.empty()) content += "<tr><td colspan=\"6\" class=\"muted\">No projects are declared.</td></tr>\n";
  content += "</tbody>\n</table>\n<p class=\"muted\">Declared in " + htmlEscaped(projectsFile) + ".</p>\n</div>\n";
  return page("Deployment service", content);
}

}  // namespace cairnfield::devservice
