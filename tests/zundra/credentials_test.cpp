#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "config/config.hpp"
#include "zundra/zundra_fixture.hpp"

namespace {

using zundra_test::read_file;
using zundra_test::write_file;

class Credentials : public zundra_test::ZundraFixture {};

zundra::ExecutorCredentials sample() {
  zundra::ExecutorCredentials c;
  c.base_url = "https://z.example";
  c.device_id = "device-7";
  c.device_name = "Desk \"one\"\t\xC3\xA9";
  c.installed_models = {"m1", "m2"};
  c.pairings = {{"p1", "proj-1", "Alpha", "cred-1", "enabled", "https://z.example"},
                {"p2", "proj-2", "beta", "cred-2", "paused", "https://old.example"}};
  return c;
}

TEST(CredentialFile, TextByteForByte) {
  EXPECT_EQ(zundra::credentials_file_text(sample()),
            "{\n"
            "  \"schema\": \"zundra.executor.credentials.v1\",\n"
            "  \"base_url\": \"https://z.example\",\n"
            "  \"device_id\": \"device-7\",\n"
            "  \"device_name\": \"Desk \\\"one\\\"\\t\xC3\xA9\",\n"
            "  \"installed_models\": [\n"
            "    \"m1\",\n"
            "    \"m2\"\n"
            "  ],\n"
            "  \"pairings\": [\n"
            "    {\n"
            "      \"id\": \"p1\",\n"
            "      \"project_id\": \"proj-1\",\n"
            "      \"project_title\": \"Alpha\",\n"
            "      \"credential\": \"cred-1\",\n"
            "      \"status\": \"enabled\",\n"
            "      \"base_url\": \"https://z.example\"\n"
            "    },\n"
            "    {\n"
            "      \"id\": \"p2\",\n"
            "      \"project_id\": \"proj-2\",\n"
            "      \"project_title\": \"beta\",\n"
            "      \"credential\": \"cred-2\",\n"
            "      \"status\": \"paused\",\n"
            "      \"base_url\": \"https://old.example\"\n"
            "    }\n"
            "  ]\n"
            "}");
  zundra::ExecutorCredentials empty;
  empty.base_url = "u";
  EXPECT_EQ(zundra::credentials_file_text(empty),
            "{\n  \"schema\": \"zundra.executor.credentials.v1\",\n  \"base_url\": \"u\",\n"
            "  \"device_id\": \"\",\n  \"device_name\": \"\",\n  \"installed_models\": [],\n"
            "  \"pairings\": []\n}");
  auto back = zundra::parse_credentials_file(zundra::credentials_file_text(sample()));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, sample());
}

TEST(CredentialFile, ReadingRules) {
  const std::string pairing =
      R"({"id":"p","project_id":"q","project_title":"t","credential":"c","status":"enabled","base_url":"b"})";
  const std::string head =
      R"("schema":"zundra.executor.credentials.v1","base_url":"u","device_id":"d","device_name":"n")";
  // Keys in any order, unknown keys skipped, installed_models may be missing.
  auto ok = zundra::parse_credentials_file(" {\"pairings\":[" + pairing + "],\"extra\":{\"x\":1}," + head + "} \n");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_TRUE(ok->installed_models.empty());
  EXPECT_EQ(ok->pairings.size(), 1u);

  const std::string invalid = "Invalid Zundra credential file: ";
  struct Case {
    std::string text, prefix;
  } cases[] = {
      {"", invalid},
      {"{" + head + ",\"installed_models\":null,\"pairings\":[]}", invalid},
      {"{" + head + ",\"pairings\":[{\"id\":\"p\"}]}", invalid},
      {"{" + head + ",\"pairings\":[]} x", invalid},
      {"{" + head + ",\"device_id\":\"again\",\"pairings\":[]}", invalid},
      {"{\"schema\":\"zundra.executor.credentials.v1\",\"pairings\":[]}", invalid},
      {R"({"schema":"zundra.executor.credentials.v2","base_url":"u","device_id":"d","device_name":"n","pairings":[]})",
       "Zundra credential file schema must be zundra.executor.credentials.v1"},
  };
  for (const auto& c : cases) {
    auto r = zundra::parse_credentials_file(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message().rfind(c.prefix, 0), 0u) << r.error().message();
  }
  // The reader's text carries its position.
  auto r = zundra::parse_credentials_file("{" + head + ",\"installed_models\":null,\"pairings\":[]}");
  EXPECT_NE(r.error().message().find("line 1 column"), std::string::npos) << r.error().message();
}

TEST_F(Credentials, MissingFileGivesTheDefaultRecordAndRefreshCreatesIt) {
  write_file(dir_ / "config" / "node-config.json",
             R"({"zundraUrl": "https://z.example", "deviceName": "Desk", "installedModels": ["b", "a"]})");
  auto record = zundra::credential_file(app_);
  ASSERT_TRUE(record) << record.error().message();
  EXPECT_EQ(record->schema, "zundra.executor.credentials.v1");
  EXPECT_EQ(record->base_url, "https://z.example");
  EXPECT_EQ(record->device_id, "device-7");
  EXPECT_EQ(record->device_name, "Desk");
  EXPECT_EQ(record->installed_models, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(record->pairings.empty());
  EXPECT_FALSE(std::filesystem::exists(credentials_file()));

  auto [path, same] = *zundra::credentials_for_supervisor(app_);
  EXPECT_EQ(path, credentials_file());
  EXPECT_EQ(same, *record);

  ASSERT_TRUE(zundra::refresh_credential_inventory(app_));
  EXPECT_EQ(read_file(credentials_file()), zundra::credentials_file_text(*record));
  struct stat st {};
  ASSERT_EQ(::stat(credentials_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Credentials, RefreshChangesOnlyTheNameAndTheModels) {
  auto stored = sample();
  write_file(credentials_file(), zundra::credentials_file_text(stored));
  write_file(dir_ / "config" / "node-config.json",
             R"({"zundraUrl": "https://new.example", "deviceName": "Renamed", "installedModels": ["z"]})");
  ASSERT_TRUE(zundra::refresh_credential_inventory(app_));
  stored.device_name = "Renamed";
  stored.installed_models = {"z"};
  EXPECT_EQ(read_file(credentials_file()), zundra::credentials_file_text(stored));
}

TEST_F(Credentials, ATemporaryFileOfAKilledWriterIsRemovedOnRead) {
  write_file(credentials_file(), zundra::credentials_file_text(sample()));
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);  // a writer that is gone
  int status = 0;
  ::waitpid(pid, &status, 0);
  const auto left = credentials_file().parent_path() /
                    ("zundra-executor-credentials.tmp-" + std::to_string(pid) + "-7");
  write_file(left, zundra::credentials_file_text(sample()));
  ASSERT_TRUE(zundra::credential_file(app_));
  EXPECT_FALSE(std::filesystem::exists(left));
  EXPECT_TRUE(std::filesystem::exists(credentials_file()));
}

TEST_F(Credentials, ADamagedFileIsReportedAndNeverRewritten) {
  write_file(credentials_file(), "{\"schema\": 1}");
  auto refreshed = zundra::refresh_credential_inventory(app_);
  ASSERT_FALSE(refreshed);
  EXPECT_EQ(refreshed.error().message().rfind("Invalid Zundra credential file: ", 0), 0u);
  EXPECT_EQ(read_file(credentials_file()), "{\"schema\": 1}");
}

TEST_F(Credentials, AnUnreadableFileGivesTheSystemText) {
  std::filesystem::create_directories(credentials_file());  // a folder cannot be read as a file
  auto record = zundra::credential_file(app_);
  ASSERT_FALSE(record);
  EXPECT_EQ(record.error().message(), "Is a directory (os error 21)");
}

}  // namespace
