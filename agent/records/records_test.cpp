/*
 * Drives the records through validate and toJson: a JSON value goes in, and a test compares the
 * parsed fields, the written JSON or the text of the issues. The builders return a fresh valid
 * value on each call, so a test can break one field without touching another test. issuesOf turns
 * a failed validation into one text, which pins the wording, the paths and the order of the
 * issues. Written records are often compared as whole text, so a change in field order or number
 * form fails here too.
 */
#include "agent/records/records.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace cairnfield::records {
namespace {

// The third group of both ids starts with 4, the UUID version. The uuid rule turns down versions 1
// and 3 in the tests below, so a replacement id must keep that digit.
constexpr std::string_view kProjectId = "5f1d2c3b-4a59-4e6f-8a7b-9c0d1e2f3a4b";
constexpr std::string_view kConnectionId = "0b7e1c3a-5d2f-4a8b-9c6d-1e2f3a4b5c6d";

// A static config with every field, the way the service sends it.
Json staticConfig() {
  // The timeouts 300 and 600 differ from the default of 120 and `useMiseFile` is true, so a test
  // can tell a value that was read from one that was filled in.
  return Json::parse(R"({
    "branch": "main", "buildScript": "npm run build", "buildTimeout": 300, "cwd": ".",
    "domains": ["shop.example", "www.shop.example"], "enabled": true, "installScript": "npm ci",
    "installTimeout": 600, "port": 3000, "tools": "node 20", "useMiseFile": true,
    "isSpa": true, "isStatic": true, "outputDir": "dist"
  })");
}

// A server config with only the fields that have no default.
Json serverConfig() {
  // The empty scripts, tools and domains are valid input, not gaps: these fields must be there but
  // may be empty.
  return Json::parse(R"({
    "isStatic": false, "runScript": "node server.js", "branch": "main", "buildScript": "",
    "cwd": "app", "domains": [], "enabled": false, "installScript": "", "port": 8080, "tools": ""
  })");
}

// A valid project with a static config. `updatedOn` carries an offset and milliseconds, so that a
// test can check the conversion to UTC.
Json project() {
  Json value = Json::parse(R"({
    "createdOn": "2024-05-01T10:00:00Z", "externalRepoId": "123", "name": "shop",
    "orgId": "org_1", "owner": "acme", "provider": "github", "repoName": "shop",
    "updatedOn": "2024-05-02T11:30:00.250+02:00"
  })");
  // These keys are added after the others, although the record writes `connectionId` first, so
  // input order and written order differ.
  value["connectionId"] = kConnectionId;
  value["id"] = kProjectId;
  value["config"] = staticConfig();
  return value;
}

// The issues of validating `value` as T, formatted; empty when it passes.
template <class T>
std::string issuesOf(const Json& value) {
  // Only ValidationError is caught, so another exception still fails the test instead of passing
  // as an issue text.
  try {
    T::validate(value);
    return "";
  } catch (const ValidationError& error) {
    // The text holds the issues joined by a comma and a space, each led by its path when it has
    // one.
    return error.what();
  }
}

TEST(ProjectConfig, FillsTheDefaultsAndWritesThem) {
  const ProjectConfig config = ProjectConfig::validate(serverConfig());
  // The literal 120 is meant to disagree if kDefaultTimeoutSeconds changes, because stored configs
  // may leave the field out.
  EXPECT_EQ(config.buildTimeout, 120);
  EXPECT_EQ(config.installTimeout, 120);
  EXPECT_FALSE(config.useMiseFile);
  EXPECT_FALSE(config.isStatic());
  // An ASSERT, because the next check dereferences the pointer.
  ASSERT_NE(config.serverSettings(), nullptr);
  EXPECT_EQ(config.serverSettings()->runScript, "node server.js");
  // The three defaults appear in the output although the input lacked them. The port is held as a
  // double, yet 8080 is written without a fraction.
  EXPECT_EQ(toCompactText(config.toJson()),
            R"({"branch":"main","buildScript":"","buildTimeout":120,"cwd":"app","domains":[],"enabled":false,)"
            R"("installScript":"","installTimeout":120,"port":8080,"tools":"","useMiseFile":false,)"
            R"("isStatic":false,"runScript":"node server.js"})");
}

TEST(ProjectConfig, WritesStaticFieldsInOrderWithThePortAsItCame) {
  const ProjectConfig config = ProjectConfig::validate(staticConfig());
  ASSERT_TRUE(config.isStatic());
  EXPECT_EQ(config.staticSettings()->outputDir, "dist");
  // The fields of the static variant come after all shared ones, with `isStatic` between `isSpa`
  // and `outputDir`.
  EXPECT_EQ(toCompactText(config.toJson()),
            R"({"branch":"main","buildScript":"npm run build","buildTimeout":300,"cwd":".",)"
            R"("domains":["shop.example","www.shop.example"],"enabled":true,"installScript":"npm ci",)"
            R"("installTimeout":600,"port":3000,"tools":"node 20","useMiseFile":true,)"
            R"("isSpa":true,"isStatic":true,"outputDir":"dist"})");

  // In a static config a null port and a missing port are two states, and each must survive the
  // way through validate and toJson: null stays a key with null, missing stays absent.
  Json nullPort = staticConfig();
  nullPort["port"] = nullptr;
  const Json nullWritten = ProjectConfig::validate(nullPort).toJson();
  // An ASSERT, because `nullWritten` is const and the const operator[] must not be given a key
  // that is absent.
  ASSERT_TRUE(nullWritten.contains("port"));
  EXPECT_TRUE(nullWritten["port"].is_null());

  Json noPort = staticConfig();
  noPort.erase("port");
  const ProjectConfig missing = ProjectConfig::validate(noPort);
  EXPECT_TRUE(missing.port.isMissing());
  EXPECT_FALSE(missing.toJson().contains("port"));
}

TEST(ProjectConfig, DropsFieldsThatTheVariantDoesNotList) {
  // With `isStatic` false, the static fields count as unknown just like `secret`: they raise no
  // issue and are left out of the record.
  Json value = serverConfig();
  value["isSpa"] = true;
  value["outputDir"] = "dist";
  value["secret"] = "x";
  const Json written = ProjectConfig::validate(value).toJson();
  EXPECT_FALSE(written.contains("isSpa"));
  EXPECT_FALSE(written.contains("outputDir"));
  EXPECT_FALSE(written.contains("secret"));

  // The same rule holds the other way round: a static config drops `runScript`.
  Json staticValue = staticConfig();
  staticValue["runScript"] = "node server.js";
  EXPECT_FALSE(ProjectConfig::validate(staticValue).toJson().contains("runScript"));
}

TEST(ProjectConfig, WritesNumbersInTheirShortestForm) {
  Json value = serverConfig();
  // The port has a range but no whole-number rule, so 8080.5 passes, while a timeout of 1.5 is an
  // issue.
  value["port"] = 8080.5;
  // A whole value in floating-point form is accepted for an int field.
  value["buildTimeout"] = 90.0;
  const ProjectConfig config = ProjectConfig::validate(value);
  EXPECT_EQ(config.port, Nullable<double>(8080.5));
  const std::string text = toCompactText(config.toJson());
  // The text is searched for parts, and the comma after 90 in the next check rules out a written
  // 90.0.
  EXPECT_NE(text.find(R"("port":8080.5)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("buildTimeout":90,)"), std::string::npos) << text;
}

TEST(ProjectConfig, RejectsBrokenFieldsWithTheirIssues) {
  // Each row changes one field of a valid config, and empty `issues` means the value must pass.
  // Limits are tested on both sides: 86400 passes and 86401 fails. Domains are compared without
  // regard to case, and three spellings of one name give a single issue that names the second, the
  // first repeat. In the tools text the comment and the blank line pass, while "bun" fails for
  // want of a version.
  const struct {
    bool server;
    std::string_view field;
    Json value;  // a discarded value removes the field
    std::string_view issues;
  } cases[] = {
      {false, "buildTimeout", 0, "buildTimeout: must be at least 1"},
      {false, "buildTimeout", 1.5, "buildTimeout: must be a whole number"},
      {false, "buildTimeout", 86401, "buildTimeout: must be at most 86400"},
      {false, "buildTimeout", 86400, ""},
      {false, "installTimeout", "120", "installTimeout: expected number, received text"},
      {false, "installTimeout", nullptr, "installTimeout: expected number, received null"},
      {false, "port", 0, "port: must be at least 1"},
      {false, "port", 65536, "port: must be at most 65535"},
      {false, "port", 65535, ""},
      {true, "port", nullptr, "port: expected number, received null"},
      {true, "port", Json(Json::value_t::discarded), "port: required"},
      {true, "runScript", "", "runScript: must hold at least 1 character"},
      {false, "outputDir", Json(Json::value_t::discarded), "outputDir: required"},
      {false, "isStatic", Json(Json::value_t::discarded), "no matching variant"},
      {true, "isStatic", "false", "no matching variant"},
      {false, "isStatic", nullptr, "no matching variant"},
      {false, "branch", "", "branch: must hold at least 1 character"},
      {false, "buildScript", "   ", ""},
      {false, "enabled", "yes", "enabled: expected boolean, received text"},
      {false, "useMiseFile", nullptr, "useMiseFile: expected boolean, received null"},
      {false, "domains", Json::parse(R"(["shop .example"])"), "domains.0: shop .example is not a valid hostname"},
      {false, "domains", Json::parse(R"(["shop.example:8443", "[::1]"])"), ""},
      {false, "domains", Json::parse(R"(["Shop.Example", "shop.example", "SHOP.EXAMPLE"])"),
       "domains: shop.example appears more than once in the domain list. No duplicates are allowed"},
      {false, "tools", "# tools\r\nnode 20\r\n\r\nbun\r\n", R"(tools: invalid .tool-versions line: "bun")"},
  };
  for (const auto& c : cases) {
    Json value = c.server ? serverConfig() : staticConfig();
    // Null is itself a value under test, so removing a field needs a marker of its own.
    if (c.value.is_discarded()) {
      value.erase(std::string(c.field));
    } else {
      value[std::string(c.field)] = c.value;
    }
    // All rows share this line, so the message names the field and value that failed.
    EXPECT_EQ(issuesOf<ProjectConfig>(value), c.issues) << c.field << " = " << c.value.dump();
  }
  // At the root the path is empty, so the issue has no prefix.
  EXPECT_EQ(issuesOf<ProjectConfig>(Json("static")), "expected object, received text");
}

TEST(Project, ConvertsPointsInTimeAndWritesFieldsInOrder) {
  Json value = project();
  // The same moment as the text in project(), given as milliseconds since 1970; a point in time
  // may arrive in either form.
  value["createdOn"] = 1714557600000;
  value["extra"] = "dropped";
  // Assigning to a key that exists would keep its place, so it is erased first to move it to the
  // end.
  value.erase("id");
  value["id"] = kProjectId;  // arrives last; written in its own position
  const Project parsed = Project::validate(value);
  EXPECT_EQ(parsed.createdOn, parseInstant("2024-05-01T10:00:00Z"));
  EXPECT_EQ(parsed.provider, GitProvider::github);

  const Json written = parsed.toJson();
  std::vector<std::string> keys;
  // Iteration follows the order in which toJson added the keys, so the list shows the written
  // order.
  for (auto it = written.begin(); it != written.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"connectionId", "createdOn", "externalRepoId", "id", "name", "orgId",
                                            "owner", "provider", "repoName", "updatedOn", "config"}));
  EXPECT_EQ(written["createdOn"], "2024-05-01T10:00:00.000Z");
  // 11:30:00.250 at +02:00 becomes 09:30:00.250 in UTC; the offset itself is not kept.
  EXPECT_EQ(written["updatedOn"], "2024-05-02T09:30:00.250Z");
  // Reading the written form again must give an equal record, even though the times now look
  // different.
  EXPECT_EQ(Project::validate(written), parsed);
}

TEST(Project, ReportsEveryIssueOfOneValue) {
  // A failed field does not stop the check: the remaining ones are still read and their issues
  // collected.
  Json value = project();
  value["id"] = "5f1d2c3b-4a59-1e6f-8a7b-9c0d1e2f3a4b";  // version 1
  value["name"] = "";
  value.erase("owner");
  value["provider"] = "GitHub";
  value["updatedOn"] = "2024-02-30T00:00:00Z";
  // The port is broken before the domains, yet the domains are reported first, because issues
  // follow the order in which the record checks its fields.
  value["config"]["port"] = 0;
  value["config"]["domains"] = {"a.example", "A.example"};
  EXPECT_EQ(issuesOf<Project>(value),
            "id: invalid uuid, name: must hold at least 1 character, owner: required, "
            R"(provider: must be one of "github", "gitlab", updatedOn: invalid date, )"
            "config.domains: A.example appears more than once in the domain list. No duplicates are allowed, "
            "config.port: must be at least 1");
}

TEST(HeartbeatReply, RejectsTheWholeReplyForOneBadProjectWithItsFullPath) {
  // A braced list becomes an object only if each entry is a pair led by a text, so the two
  // projects form an array. Both have the same id, and the reply still passes.
  Json reply = {{"agentId", kConnectionId}, {"projects", {project(), project()}}};
  EXPECT_EQ(HeartbeatReply::validate(reply).projects.size(), 2u);

  // Only the second project is broken, hence index 1 in the paths. validate throws, so the good
  // first project is not handed out either.
  reply["projects"][1]["config"]["domains"] = {"shop.example", "SHOP.example"};
  reply["projects"][1]["config"]["tools"] = "node";
  EXPECT_EQ(issuesOf<HeartbeatReply>(reply),
            "projects.1.config.domains: SHOP.example appears more than once in the domain list. "
            "No duplicates are allowed, "
            R"(projects.1.config.tools: invalid .tool-versions line: "node")");
  // A bad `agentId` does not hide the wrong type of `projects`; both are reported.
  EXPECT_EQ(issuesOf<HeartbeatReply>(Json::parse(R"({"agentId": "x", "projects": {}})")),
            "agentId: invalid uuid, projects: expected list, received object");
}

TEST(AssignmentsRecord, IsTheReplyWithoutAgentIdAndDefaultsToAnEmptyList) {
  // A full reply is valid input here, since `agentId` is dropped as an unknown field.
  const Json reply = {{"agentId", kConnectionId}, {"projects", {project()}}};
  const AssignmentsRecord assignments = AssignmentsRecord::validate(reply);
  EXPECT_EQ(assignments.projects, HeartbeatReply::validate(reply).projects);
  EXPECT_FALSE(assignments.toJson().contains("agentId"));
  // The file form is indented by two spaces and has no line break at the end.
  EXPECT_EQ(toFileText(AssignmentsRecord{}.toJson()), "{\n  \"projects\": []\n}");
  // The empty list is the default of a record built in code; in JSON the field must be present.
  EXPECT_EQ(issuesOf<AssignmentsRecord>(Json::object()), "projects: required");
}

TEST(AgentRecord, KeepsMissingAndNullFieldsApart) {
  // `arch` is null, while `lastIp` and `version` are absent; the output below must show the first
  // and omit the other two.
  const Json value = Json::parse(R"({
    "arch": null, "createdOn": "2024-05-01T10:00:00.000Z", "id": "5f1d2c3b-4a59-4e6f-8a7b-9c0d1e2f3a4b",
    "lastSeenAt": 1714557600000, "name": "build-box", "online": true, "os": "linux",
    "projectIds": [], "status": "active"
  })");
  const AgentRecord agent = AgentRecord::validate(value);
  EXPECT_TRUE(agent.arch.isNull());
  EXPECT_TRUE(agent.lastIp.isMissing());
  EXPECT_EQ(agent.os.value(), "linux");
  EXPECT_EQ(toCompactText(agent.toJson()),
            R"({"arch":null,"createdOn":"2024-05-01T10:00:00.000Z","id":"5f1d2c3b-4a59-4e6f-8a7b-9c0d1e2f3a4b",)"
            R"("lastSeenAt":"2024-05-01T10:00:00.000Z","name":"build-box","online":true,"os":"linux",)"
            R"("projectIds":[],"status":"active"})");

  Json reply = {{"agent", value}, {"token", "tok"}};
  // Only the second id is bad, so its index becomes part of the path.
  reply["agent"]["projectIds"] = {kProjectId, "nope"};
  // "suspended" is a valid status for a Git connection but not for an agent.
  reply["agent"]["status"] = "suspended";
  // The version may be missing, but once present it must not be empty.
  reply["agent"]["version"] = "";
  EXPECT_EQ(issuesOf<RegisterReply>(reply),
            R"(agent.projectIds.1: invalid uuid, agent.status: must be one of "active", "revoked", )"
            "agent.version: must hold at least 1 character");
}

TEST(RequestRecords, LeaveOutOptionalFieldsThatWereNotGiven) {
  HeartbeatRequest heartbeat;
  heartbeat.arch = "x64";
  heartbeat.os = "linux";
  EXPECT_EQ(toCompactText(heartbeat.toJson()), R"({"arch":"x64","os":"linux"})");
  RegisterRequest registration;
  registration.arch = "x64";
  registration.name = "box";
  registration.os = "linux";
  EXPECT_EQ(toCompactText(registration.toJson()), R"({"arch":"x64","name":"box","os":"linux"})");
  // Optional means that the key may be absent, not that it may be null. `arch` and `os` are absent
  // here and raise no issue.
  EXPECT_EQ(issuesOf<HeartbeatRequest>(Json::parse(R"({"ip": null})")), "ip: expected text, received null");
  EXPECT_EQ(issuesOf<GitTokenRequest>(Json::object()), "projectId: required");
}

TEST(GitToken, KeepsPermissionsInTheirOrderAndChecksThem) {
  // `baseUrl` and `expiresAt` hold arbitrary words on purpose: in this record they are only
  // checked to be text.
  const Json value = Json::parse(R"({
    "accountLogin": "acme", "baseUrl": "not checked", "expiresAt": "whenever",
    "permissions": {"contents": "read", "actions": "write"}, "token": "ghs_1", "extra": 1
  })");
  const GitToken token = GitToken::validate(value);
  EXPECT_EQ(toCompactText(token.toJson()), R"({"accountLogin":"acme","baseUrl":"not checked","expiresAt":"whenever",)"
                                           R"("permissions":{"contents":"read","actions":"write"},"token":"ghs_1"})");

  // Equality ignores the order of the permissions, though toJson keeps it, so two equal tokens can
  // be written as different text.
  GitToken reordered = token;
  reordered.permissions = {{"actions", "write"}, {"contents", "read"}};
  EXPECT_EQ(reordered, token);
  reordered.permissions["actions"] = "read";
  EXPECT_NE(reordered, token);

  Json broken = value;
  broken["permissions"]["contents"] = 1;
  // For a map the key takes the place in the path that an index has in a list.
  EXPECT_EQ(issuesOf<GitToken>(broken), "permissions.contents: expected text, received number");
}

TEST(SessionCredentials, AcceptsOnlyUtcExpiryTimesOfRealDays) {
  // 2024 is a leap year and 2023 is not, so 29 February passes only in the first. An offset or a
  // missing zone fails here, whereas a project's `updatedOn` may carry an offset.
  const struct {
    std::string_view expiresAt;
    bool valid;
  } cases[] = {
      {"2024-02-29T12:00:00.123Z", true},   {"2030-01-01T00:00:00Z", true}, {"2023-02-29T12:00:00Z", false},
      {"2030-01-01T00:00:00+02:00", false}, {"2030-01-01T00:00:00", false},
  };
  for (const auto& c : cases) {
    const Json value = {{"accessToken", "at"}, {"expiresAt", c.expiresAt}};
    EXPECT_EQ(issuesOf<SessionCredentials>(value).empty(), c.valid) << c.expiresAt;
  }
  const Json stored = {{"expiresAt", "2030-01-01T00:00:00Z"}, {"accessToken", "at"}, {"user", "x"}};
  // The expiry is written back as it came, without the milliseconds that a point in time would
  // gain.
  EXPECT_EQ(toCompactText(SessionCredentials::validate(stored).toJson()),
            R"({"accessToken":"at","expiresAt":"2030-01-01T00:00:00Z"})");
  EXPECT_EQ(issuesOf<SessionCredentials>(Json::parse(R"({"accessToken": "", "expiresAt": 5})")),
            "accessToken: must hold at least 1 character, expiresAt: expected text, received number");
}

TEST(AgentIdentity, RequiresAVersionFourIdAndNonEmptyTexts) {
  // The keys arrive in reverse of the order in which they must be written.
  const Json value = {{"token", "t"}, {"name", "box"}, {"id", kProjectId}};
  EXPECT_EQ(toCompactText(AgentIdentity::validate(value).toJson()),
            R"({"id":"5f1d2c3b-4a59-4e6f-8a7b-9c0d1e2f3a4b","name":"box","token":"t"})");
  EXPECT_EQ(issuesOf<AgentIdentity>(Json::parse(R"({"id": "5f1d2c3b-4a59-3e6f-8a7b-9c0d1e2f3a4b", "name": "b"})")),
            "id: invalid uuid, token: required");
}

TEST(ServiceRecords, ValidateAndWriteBackTheirFields) {
  // `installationId` is left out to show that it is optional, and 0 is a valid point in time, the
  // start of 1970.
  const Json connection = {{"accountLogin", "acme"},
                           {"accountType", "Organization"},
                           {"baseUrl", "https://git.example/"},
                           {"createdOn", "2024-05-01T10:00:00Z"},
                           {"id", kConnectionId},
                           {"orgId", "org_1"},
                           {"provider", "gitlab"},
                           {"status", "suspended"},
                           {"updatedOn", 0}};
  const GitConnection parsed = GitConnection::validate(connection);
  EXPECT_FALSE(parsed.installationId.has_value());
  EXPECT_EQ(parsed.status, GitConnectionStatus::suspended);
  EXPECT_EQ(GitConnection::validate(parsed.toJson()), parsed);

  Json broken = connection;
  // Enumeration texts are matched with their case, and a URL without a scheme is not absolute.
  broken["accountType"] = "organization";
  broken["baseUrl"] = "git.example";
  broken["installationId"] = "";
  EXPECT_EQ(issuesOf<GitConnection>(broken),
            R"(accountType: must be one of "Organization", "User", baseUrl: invalid url, )"
            "installationId: must hold at least 1 character");

  // The extra pair of braces around the detection makes it a list with one object.
  const Json detection = {
      {"defaultBranch", "main"},
      {"detections", {{{"config", serverConfig()}, {"folderPath", "."}, {"framework", "next.js"}}}}};
  const FrameworkDetectionReply reply = FrameworkDetectionReply::validate(detection);
  // An ASSERT, because the next checks index the list.
  ASSERT_EQ(reply.detections.size(), 1u);
  EXPECT_EQ(reply.detections[0].framework, Framework::nextJs);
  EXPECT_EQ(reply.toJson()["detections"][0]["framework"], "next.js");

  Json badDetection = detection;
  // Without `isStatic` no variant can be chosen, so the config gives one issue at its own path
  // rather than one for each field.
  badDetection["detections"][0]["config"].erase("isStatic");
  badDetection["detections"][0]["framework"] = "Next.js";
  EXPECT_EQ(issuesOf<FrameworkDetectionReply>(badDetection),
            "detections.0.config: no matching variant, detections.0.framework: must be one of \"angular\", "
            R"("astro", "gatsby", "next.js", "node", "nuxt", "remix", "svelte", "vite")");

  const Json create = {{"cliAgentIds", {kProjectId}},
                       {"config", staticConfig()},
                       {"connectionId", kConnectionId},
                       {"externalRepoId", "1"},
                       {"name", "n"},
                       {"owner", "o"},
                       {"repoName", "r"}};
  const CreateProjectRequest request = CreateProjectRequest::validate(create);
  // The written request holds the whole config, so it must validate again to an equal record.
  EXPECT_EQ(CreateProjectRequest::validate(request.toJson()), request);
  EXPECT_EQ(request.config.buildTimeout, 300);

  EXPECT_EQ(issuesOf<Repo>(Json::parse(R"({"connectionId": "x", "externalRepoId": "1", "name": "n", "owner": "o",
                                           "provider": "github", "visibility": "internal"})")),
            R"(connectionId: invalid uuid, visibility: must be one of "private", "public")");
  // The name and path of a tree entry may be empty, unlike the name of a repository.
  EXPECT_EQ(
      toCompactText(RepoTreeEntry::validate(Json::parse(R"({"type": "directory", "path": "", "name": ""})")).toJson()),
      R"({"name":"","path":"","type":"directory"})");
  EXPECT_EQ(issuesOf<RepoFile>(Json::parse(R"({"content": null})")), "content: expected text, received null");
  EXPECT_EQ(issuesOf<AgentSummary>(Json::parse(R"({"id": "5f1d2c3b-4a59-4e6f-8a7b-9c0d1e2f3a4b", "name": "b"})")),
            "online: required");
  EXPECT_EQ(issuesOf<FrameworkDetectionRequest>(Json::parse(R"({"connectionId": "x", "owner": "o"})")),
            "connectionId: invalid uuid, repo: required");
}

}  // namespace
}  // namespace cairnfield::records
