/*
 * Saves and loads the session and the machine's registration in a temporary home, and checks the
 * file text, the permissions and the errors raised for bad content. Some tests write raw text past
 * the save functions, to put a damaged file in front of the load functions.
 */
#include "agent/state/credentials.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "agent/base/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace cairnfield {
namespace {

using records::AgentIdentity;
using records::SessionCredentials;
using records::ValidationError;

class CredentialsTest : public ::testing::Test {
 protected:
  testing::TempDir home;
  StatePaths paths{home.path()};

  void put(const std::filesystem::path& path, const std::string& text) {
    files::ensureFile(path);
    std::ofstream(path) << text;
  }
};

TEST_F(CredentialsTest, SavedFilesAreOwnerOnlyAndReadBack) {
  const SessionCredentials session{"secret-token", "2027-01-01T00:00:00.000Z"};
  saveCredentials(paths, session);
  // The exact text pins the two-space indent, the member order and the missing line break at the
  // end.
  EXPECT_EQ(files::readText(paths.credentialsFile()),
            "{\n  \"accessToken\": \"secret-token\",\n  \"expiresAt\": \"2027-01-01T00:00:00.000Z\"\n}");
  EXPECT_EQ(loadCredentials(paths), session);

  const AgentIdentity identity{"0f8fad5b-d9cb-469f-a165-70867728950e", "build-box", "agent-token"};
  ::umask(022);
  // Under umask 022 a file created in the ordinary way would get mode 0644, so 0600 must come from
  // the save itself.
  saveAgentIdentity(paths, identity);
  EXPECT_EQ(loadAgentIdentity(paths), identity);

  for (const auto& file : {paths.credentialsFile(), paths.agentFile()}) {
    struct stat status {};
    ASSERT_EQ(::stat(file.c_str(), &status), 0);
    // The mask keeps the permission bits and drops the file-type bits of st_mode.
    EXPECT_EQ(status.st_mode & 0777, 0600u) << file;
  }
}

TEST_F(CredentialsTest, MissingFilesAreAbsentAndDamagedFilesAreReportedUntouched) {
  EXPECT_EQ(loadCredentials(paths), std::nullopt);
  EXPECT_EQ(loadAgentIdentity(paths), std::nullopt);

  put(paths.credentialsFile(), "{not json");
  EXPECT_THROW(loadCredentials(paths), Json::parse_error);
  EXPECT_EQ(files::readText(paths.credentialsFile()), "{not json");

  // The time is well formed but carries the offset +02:00; the sessions that pass in these tests
  // end in Z.
  put(paths.credentialsFile(), R"({"accessToken":"t","expiresAt":"2027-01-01T00:00:00+02:00"})");
  EXPECT_THROW(loadCredentials(paths), ValidationError);

  // The third group of the id starts with its version digit, here 1; the accepted ids have 4
  // there.
  put(paths.agentFile(), R"({"id":"0f8fad5b-d9cb-169f-a165-70867728950e","name":"n","token":"t"})");
  EXPECT_THROW(loadAgentIdentity(paths), ValidationError) << "only version-4 ids pass";
}

TEST_F(CredentialsTest, FieldsTheRecordDoesNotListAreDroppedOnLoad) {
  put(paths.agentFile(), R"({"extra":1,"token":"t","name":"n","id":"0f8fad5b-d9cb-469f-a165-70867728950e"})");
  const auto identity = loadAgentIdentity(paths);
  ASSERT_TRUE(identity);
  EXPECT_EQ(toFileText(identity->toJson()),
            "{\n  \"id\": \"0f8fad5b-d9cb-469f-a165-70867728950e\",\n  \"name\": \"n\",\n  \"token\": \"t\"\n}");
}

TEST_F(CredentialsTest, InvalidRecordIsRejectedAndNothingIsWritten) {
  // The valid session gives the two rejected saves something to overwrite; "old" still being there
  // shows that neither went through.
  saveCredentials(paths, {"old", "2027-01-01T00:00:00Z"});
  EXPECT_THROW(saveCredentials(paths, {"", "2027-01-01T00:00:00Z"}), ValidationError);
  EXPECT_THROW(saveCredentials(paths, {"t", "tomorrow"}), ValidationError);
  EXPECT_EQ(loadCredentials(paths)->accessToken, "old");
  EXPECT_THROW(saveAgentIdentity(paths, {"not-a-uuid", "n", "t"}), ValidationError);
  EXPECT_FALSE(files::fileExists(paths.agentFile()));
}

}  // namespace
}  // namespace cairnfield
