// The settings file: what is kept, what changes, and how the file is replaced.
#include "frontend/settings.h"

#include <grp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/testkit/testkit.h"

namespace orvel::frontend {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "orvel-settings-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  fs::path operator/(const std::string& name) const { return path_ / name; }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void write(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

TEST(Settings, ChangesOnlyTheNamedLines) {
  const struct {
    const char* name;
    const char* before;
    std::vector<std::pair<std::string, std::string>> set;
    const char* after;
  } cases[] = {
      {"keeps comments, blanks and unknown lines in order",
       "# drone 7\n\nEDGE_BAUD=57600\nnot a setting\n  EDGE_X=indented\nEDGE_UTM=mqtt://a\n",
       {{"EDGE_BAUD", "115200"}},
       "# drone 7\n\nEDGE_BAUD=115200\nnot a setting\n  EDGE_X=indented\nEDGE_UTM=mqtt://a\n"},
      {"appends a new name",
       "# only a comment\n",
       {{"EDGE_SHARE_LOGS", "on"}},
       "# only a comment\nEDGE_SHARE_LOGS=on\n"},
      {"a file without a final line break gets one",
       "EDGE_A=1",
       {{"EDGE_B", "2"}},
       "EDGE_A=1\nEDGE_B=2\n"},
      {"the first line of a name takes the value, later ones go",
       "EDGE_UTM=one\n# keep\nEDGE_UTM=two\nEDGE_UTM=three\n",
       {{"EDGE_UTM", "new"}},
       "EDGE_UTM=new\n# keep\n"},
      {"values with = and spaces stay literal",
       "",
       {{"EDGE_MQTT_PASSWORD", " p=w rd \"x\" # no"}},
       "EDGE_MQTT_PASSWORD= p=w rd \"x\" # no\n"},
      {"an empty value",
       "EDGE_CAMERA_SOURCE=/dev/video0\n",
       {{"EDGE_CAMERA_SOURCE", ""}},
       "EDGE_CAMERA_SOURCE=\n"},
      {"a commented-out setting is a comment",
       "#EDGE_BAUD=9600\n",
       {{"EDGE_BAUD", "1"}},
       "#EDGE_BAUD=9600\nEDGE_BAUD=1\n"},
      {"several names at once",
       "EDGE_B=0\n",
       {{"EDGE_A", "1"}, {"EDGE_B", "2"}},
       "EDGE_B=2\nEDGE_A=1\n"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write(dir / "s.env", c.before);
    Settings s = Settings::load(dir / "s.env");
    s.set_all(c.set);
    EXPECT_EQ(s.text(), c.after) << c.name;
  }
}

TEST(Settings, ReadsTheLastLineOfANameLiterally) {
  TempDir dir;
  write(dir / "s.env",
        "EDGE_UTM=first\nEDGE_UTM=mqtts://u:p=w@h # x\nEDGE_EMPTY=\nEDGE_CRLF=v\r\n  EDGE_SP=1\n"
        "9BAD=1\n");
  const Settings s = Settings::load(dir / "s.env");
  EXPECT_TRUE(s.existed());
  EXPECT_EQ(s.get("EDGE_UTM"), "mqtts://u:p=w@h # x");
  EXPECT_EQ(s.get("EDGE_EMPTY"), "");
  EXPECT_EQ(s.get("EDGE_CRLF"), "v");
  EXPECT_EQ(s.get("EDGE_SP"), std::nullopt);
  EXPECT_EQ(s.get("9BAD"), std::nullopt);
  EXPECT_EQ(s.get("EDGE_MISSING"), std::nullopt);
}

TEST(Settings, RefusesWhatCannotBeStoredAndChangesNothing) {
  Settings s("/nonexistent/s.env");
  s.set("EDGE_A", "1");
  for (const auto& [name, value] :
       std::vector<std::pair<std::string, std::string>>{{"EDGE_B", "two\nEDGE_INJECTED=1"},
                                                        {"EDGE_B", "cr\r"},
                                                        {"EDGE_B", std::string("n\0ul", 4)},
                                                        {"EDGE B", "x"},
                                                        {"", "x"},
                                                        {"1EDGE", "x"}}) {
    EXPECT_THROW(s.set_all({{"EDGE_A", "changed"}, {name, value}}), SettingsError) << name;
  }
  EXPECT_EQ(s.text(), "EDGE_A=1\n");
}

TEST(Settings, MissingFileIsEmptyButNotOursIsRefused) {
  TempDir dir;
  const Settings missing = Settings::load(dir / "none.env");
  EXPECT_FALSE(missing.existed());
  EXPECT_EQ(missing.text(), "");

  write(dir / "binary", std::string("EDGE_A=1\n\0\x7f"
                                    "ELF",
                                    13));
  EXPECT_THROW(Settings::load(dir / "binary"), SettingsError);
  write(dir / "huge", std::string(MAX_SETTINGS_BYTES + 1, '#'));
  EXPECT_THROW(Settings::load(dir / "huge"), SettingsError);
  fs::create_directory(dir / "folder");
  EXPECT_THROW(Settings::load(dir / "folder"), SettingsError);
  Settings into_folder(dir / "folder");
  EXPECT_THROW(into_folder.save(), SettingsError);
}

TEST(SettingsSave, NewFileIsPrivateAndFoldersAreMade) {
  TempDir dir;
  const fs::path path = dir / "etc/orvel-edge/orvel-edge.env";
  Settings s(path);
  s.set("EDGE_MQTT_PASSWORD", "secret");
  s.save();
  EXPECT_EQ(testkit::read_file(path), "EDGE_MQTT_PASSWORD=secret\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  if (const group* g = ::getgrnam(SETTINGS_GROUP); g != nullptr && ::geteuid() == 0) {
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_gid, g->gr_gid);
  } else {
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
}

TEST(SettingsSave, ExistingFileKeepsModeAndOwnerAndIsReplacedWhole) {
  TempDir dir;
  const fs::path path = dir / "s.env";
  write(path, "# mine\nEDGE_A=1\n");
  ASSERT_EQ(::chmod(path.c_str(), 0604), 0);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  }
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  // A reader that opened the old file keeps seeing the old text whole.
  std::ifstream old_reader(path);

  Settings s = Settings::load(path);
  s.set("EDGE_A", "2");
  s.save();

  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 07777, 0604u);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
  EXPECT_NE(after.st_ino, before.st_ino);  // a new file renamed over the old one
  std::string old_text((std::istreambuf_iterator<char>(old_reader)), {});
  EXPECT_EQ(old_text, "# mine\nEDGE_A=1\n");
  EXPECT_EQ(testkit::read_file(path), "# mine\nEDGE_A=2\n");
  // No temporary file is left behind.
  int files = 0;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    (void)entry;
    ++files;
  }
  EXPECT_EQ(files, 1);
}

TEST(SettingsSave, ALinkStaysALinkAndItsTargetIsReplaced) {
  TempDir dir;
  fs::create_directory(dir / "real");
  write(dir / "real/s.env", "EDGE_A=1\n");
  fs::create_symlink("real/s.env", dir / "link.env");
  Settings s = Settings::load(dir / "link.env");
  s.set("EDGE_A", "2");
  s.save();
  EXPECT_TRUE(fs::is_symlink(dir / "link.env"));
  EXPECT_EQ(testkit::read_file(dir / "real/s.env"), "EDGE_A=2\n");
}

TEST(WriteFileAtomically, NewFileWithTheGivenMode) {
  TempDir dir;
  write_file_atomically(dir / "ca.crt", "-----BEGIN CERTIFICATE-----\n", 0644);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "ca.crt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_THAT(testkit::read_file(dir / "ca.crt"), HasSubstr("BEGIN CERTIFICATE"));
}

}  // namespace
}  // namespace orvel::frontend
