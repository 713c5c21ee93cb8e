#include "platform/Preferences.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "support/TempDir.h"
#include "tav/String.h"

namespace tav {
namespace {

using test::kDomainFile;
using test::TempDir;

const char* const kDomain = "/var/mobile/Library/Preferences/com.kestrine.TAV";

class PreferencesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    Preferences::setRootOverride(dir_.path());
  }
  void TearDown() override { Preferences::setRootOverride(std::nullopt); }

  Ref<String> copy(const char* key, const char* domain = kDomain) {
    return Preferences::copyValue(String::make(key), String::make(domain));
  }

  TempDir dir_;
};

TEST_F(PreferencesTest, ReadsOnlyStringValuesOfAJsonObject) {
  using namespace std::string_literals;
  struct Case {
    std::string content;
    std::optional<std::string> value;
  };
  const Case cases[] = {
      {R"({"K": "v", "other": 1})", "v"},
      {R"({"K": ""})", ""},
      {R"({"K": " "})", " "},
      {R"({"K": "a\u0000b"})", std::string("a\0b", 3)},
      {R"({"K": "caf\u00e9"})", "caf\xc3\xa9"},
      {R"({"K": 1})", std::nullopt},
      {R"({"K": null})", std::nullopt},
      {R"({"K": true})", std::nullopt},
      {R"({"K": ["v"]})", std::nullopt},
      {R"({"K": {"v": "w"}})", std::nullopt},
      {R"({"k": "v"})", std::nullopt},
      {R"(["K", "v"])", std::nullopt},
      {R"("v")", std::nullopt},
      {R"({"K": "v")", std::nullopt},
      {R"({"K": "v"} trailing)", std::nullopt},
      {"{\"K\": \"\xff\"}", std::nullopt},
      {"", std::nullopt},
      // A raw NUL byte is no JSON, wherever it stands: the file is malformed as a whole.
      {"{\"K\": \"v\"}\0"s, std::nullopt},
      {"{\"K\": \"v\"}\0 trailing"s, std::nullopt},
      {"{\"K\": \"a\0b\"}"s, std::nullopt},
      {"\0{\"K\": \"v\"}"s, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.content));
    dir_.write(kDomainFile, c.content);
    Ref<String> value = copy("K");
    if (c.value) {
      ASSERT_NE(value, nullptr);
      EXPECT_EQ(value->str(), *c.value);
    } else {
      EXPECT_EQ(value, nullptr);
    }
  }
}

TEST_F(PreferencesTest, ReadsTheFileAfreshOnEveryCall) {
  dir_.write(kDomainFile, R"({"TAVCollectionURL": "http://127.0.0.1:8080/vqd/sqc"})");
  Ref<String> first = copy("TAVCollectionURL");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->str(), "http://127.0.0.1:8080/vqd/sqc");
  Ref<String> second = copy("TAVCollectionURL");
  EXPECT_NE(first, second);  // each caller gets a copy of its own

  dir_.write(kDomainFile, R"({"TAVCollectionURL": "http://127.0.0.1:9/"})");
  EXPECT_EQ(copy("TAVCollectionURL")->str(), "http://127.0.0.1:9/");
  std::filesystem::remove(std::filesystem::path(dir_.path()) / kDomainFile);
  EXPECT_EQ(copy("TAVCollectionURL"), nullptr);
}

TEST_F(PreferencesTest, GivesNothingForFilesThatAreNotReadable) {
  // Missing file.
  EXPECT_EQ(copy("K"), nullptr);
  // A folder where the file should be.
  std::filesystem::create_directories(std::filesystem::path(dir_.path()) / kDomainFile);
  EXPECT_EQ(copy("K"), nullptr);
  std::filesystem::remove(std::filesystem::path(dir_.path()) / kDomainFile);
  // A FIFO: must neither block nor read.
  ASSERT_EQ(::mkfifo((std::filesystem::path(dir_.path()) / kDomainFile).c_str(), 0600), 0);
  EXPECT_EQ(copy("K"), nullptr);
  std::filesystem::remove(std::filesystem::path(dir_.path()) / kDomainFile);
  // A valid file beyond the size limit.
  dir_.write(kDomainFile, std::string(Preferences::kMaxFileSize, ' ') + R"({"K": "v"})");
  EXPECT_EQ(copy("K"), nullptr);
  // Deep nesting is refused without exhausting the stack.
  dir_.write(kDomainFile, std::string(Preferences::kMaxFileSize / 2, '['));
  EXPECT_EQ(copy("K"), nullptr);
  dir_.write(kDomainFile, R"({"x": )" + std::string(100000, '[') + std::string(100000, ']') + R"(, "K": "v"})");
  ASSERT_NE(copy("K"), nullptr);
  EXPECT_EQ(copy("K")->str(), "v");
}

TEST_F(PreferencesTest, NoKeyOrNoDomainGivesNothing) {
  dir_.write(kDomainFile, R"({"K": "v"})");
  EXPECT_EQ(Preferences::copyValue(nullptr, String::make(kDomain)), nullptr);
  EXPECT_EQ(Preferences::copyValue(String::make("K"), nullptr), nullptr);
}

TEST_F(PreferencesTest, MapsOnlyAbsolutePathsWithoutDotComponents) {
  struct Case {
    std::string domain;
    bool valid;
  };
  const Case cases[] = {
      {kDomain, true},
      {"/a", true},
      {"/a/..b/c.d", true},
      {"/a//b", true},
      {"", false},
      {"relative/domain", false},
      {"com.kestrine.TAV", false},
      {"/a/../b", false},
      {"/a/./b", false},
      {"/..", false},
      {"/a/.", false},
      {std::string("/a\0b", 4), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.domain);
    std::optional<std::string> file = Preferences::fileForDomain(c.domain);
    if (c.valid) {
      ASSERT_TRUE(file.has_value());
      EXPECT_EQ(*file, dir_.path() + c.domain + ".json");
    } else {
      EXPECT_FALSE(file.has_value());
    }
  }
  // An escaping domain reads nothing even when the file it names exists.
  dir_.write("inside/x.json", R"({"K": "v"})");
  EXPECT_EQ(copy("K", "/inside/../inside/x"), nullptr);
  EXPECT_EQ(copy("K", "/inside/x")->str(), "v");
}

// Sets or clears an environment variable for the life of the object. The test program is
// single-threaded while these run.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(PreferencesRoot, OverrideThenEnvironmentThenHome) {
  const std::string suffix = std::string(kDomain) + ".json";
  Preferences::setRootOverride(std::nullopt);
  {
    ScopedEnv root("TAV_PREFERENCES_ROOT", "/tmp/prefs-root");
    ScopedEnv home("HOME", "/home/someone");
    EXPECT_EQ(Preferences::fileForDomain(kDomain), "/tmp/prefs-root" + suffix);
    Preferences::setRootOverride("/override");
    EXPECT_EQ(Preferences::fileForDomain(kDomain), "/override" + suffix);
    Preferences::setRootOverride(std::nullopt);
  }
  {
    ScopedEnv root("TAV_PREFERENCES_ROOT", "");
    ScopedEnv home("HOME", "/home/someone");
    EXPECT_EQ(Preferences::fileForDomain(kDomain), "/home/someone/.local/share/tav/preferences" + suffix);
  }
  {
    ScopedEnv root("TAV_PREFERENCES_ROOT", nullptr);
    ScopedEnv home("HOME", nullptr);
    EXPECT_FALSE(Preferences::fileForDomain(kDomain).has_value());
    EXPECT_EQ(Preferences::copyValue(String::make("K"), String::make(kDomain)), nullptr);
  }
}

TEST(PreferencesRoot, EnvironmentRootIsReadOnEveryCall) {
  TempDir a, b;
  a.write(kDomainFile, R"({"K": "from a"})");
  b.write(kDomainFile, R"({"K": "from b"})");
  Preferences::setRootOverride(std::nullopt);
  auto read = [] { return Preferences::copyValue(String::make("K"), String::make(kDomain)); };
  {
    ScopedEnv root("TAV_PREFERENCES_ROOT", a.path().c_str());
    ASSERT_NE(read(), nullptr);
    EXPECT_EQ(read()->str(), "from a");
  }
  {
    ScopedEnv root("TAV_PREFERENCES_ROOT", b.path().c_str());
    ASSERT_NE(read(), nullptr);
    EXPECT_EQ(read()->str(), "from b");
  }
}

}  // namespace
}  // namespace tav
