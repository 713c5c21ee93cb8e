#include <gtest/gtest.h>

#include <clocale>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/TempDir.h"
#include "platform/Dictionary.h"
#include "platform/MutableArray.h"
#include "platform/SystemInfo.h"
#include "tav/String.h"

namespace tav {
namespace {

using test::TempDir;

std::optional<std::string> entry(const Ref<Dictionary>& record, std::string_view key) {
  Ref<String> value = record->get<String>(key);
  return value ? std::optional<std::string>(value->str()) : std::nullopt;
}

TEST(SystemVersionRecord, TakesNameVersionIdAndBuild) {
  struct Case {
    const char* label;
    std::string text;
    std::optional<std::string> name, version, build;
  };
  const Case cases[] = {
      {"no build id: VERSION stands in",
       "PRETTY_NAME=\"Example OS 12 (tidal)\"\nNAME=\"Example OS\"\nVERSION_ID=\"12\"\n"
       "VERSION=\"12 (tidal)\"\nID=example\n",
       "Example OS", "12", "12 (tidal)"},
      {"build id wins over VERSION", "NAME=Sys\nVERSION=\"1.2 (x)\"\nVERSION_ID=1.2\nBUILD_ID=20240101\n", "Sys", "1.2",
       "20240101"},
      {"rolling release: nothing but a name and a build", "NAME='Rolling OS'\nBUILD_ID=rolling\n", "Rolling OS",
       std::nullopt, "rolling"},
      {"comments, blanks, CRLF and junk lines",
       "# NAME=commented\n\n  \nnot an assignment\r\nNAME=\"Kept\"\r\n  VERSION_ID = 3 \n", "Kept", std::nullopt,
       std::nullopt},
      {"escapes in double quotes, literal single quotes",
       R"(NAME="A \"q\" \$x \\ b")"
       "\n"
       R"(BUILD_ID='a\b')",
       "A \"q\" $x \\ b", std::nullopt, "a\\b"},
      {"empty values count as missing", "NAME=\nVERSION_ID=\"\"\nBUILD_ID=''\nVERSION=\"9\"\n", std::nullopt,
       std::nullopt, "9"},
      {"a later assignment wins", "NAME=first\nNAME=second\n", "second", std::nullopt, std::nullopt},
      {"unterminated quote keeps the rest", "NAME=\"open\nVERSION_ID=2", "open", "2", std::nullopt},
      {"empty text", "", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Ref<Dictionary> record = SystemInfo::parseSystemVersion(c.text);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(entry(record, SystemInfo::kProductName), c.name);
    EXPECT_EQ(entry(record, SystemInfo::kProductVersion), c.version);
    EXPECT_EQ(entry(record, SystemInfo::kBuildVersion), c.build);
  }
}

TEST(SystemVersionRecord, ReadsAFileOrGivesNothing) {
  TempDir dir;
  dir.write("os-release", "NAME=Fixture\nVERSION_ID=7\n");
  Ref<Dictionary> record = SystemInfo::readSystemVersion(dir.path() + "/os-release");
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(entry(record, SystemInfo::kProductName), "Fixture");
  EXPECT_EQ(entry(record, SystemInfo::kProductVersion), "7");
  EXPECT_EQ(record->count(), 1u + 1u);

  EXPECT_EQ(SystemInfo::readSystemVersion(dir.path() + "/missing"), nullptr);
  EXPECT_EQ(SystemInfo::readSystemVersion(dir.path()), nullptr);  // a folder
  dir.write("huge", std::string(1 << 20, '#'));
  EXPECT_EQ(SystemInfo::readSystemVersion(dir.path() + "/huge"), nullptr);
}

TEST(SystemVersionRecord, TheRealRecordHoldsOnlyTexts) {
  Ref<Dictionary> record = SystemInfo::copySystemVersion();
  if (!record) GTEST_SKIP() << "this machine has no os-release file";
  for (const auto& [key, value] : record->entries()) {
    SCOPED_TRACE(key);
    auto text = std::dynamic_pointer_cast<String>(value);
    ASSERT_NE(text, nullptr);
    EXPECT_NE(text->length(), 0u);
  }
}

SystemInfo::Environment fixture(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

std::vector<std::string> texts(const Ref<MutableArray>& list) {
  std::vector<std::string> out;
  if (!list) return out;
  for (const Ref<Object>& item : list->items()) out.push_back(std::dynamic_pointer_cast<String>(item)->str());
  return out;
}

TEST(LocaleEnvironment, LanguagesIdentifierAndCountry) {
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<std::string> languages;
    std::string identifier;
    std::optional<std::string> country;
  };
  const Case cases[] = {
      {{{"LANGUAGE", "en_GB:en"}, {"LANG", "en_GB.UTF-8"}}, {"en-GB", "en"}, "en_GB", "GB"},
      {{{"LANG", "nb_NO.UTF-8"}}, {"nb-NO"}, "nb_NO", "NO"},
      {{{"LC_ALL", "fr_FR.UTF-8@euro"}, {"LC_MESSAGES", "de_DE"}, {"LANG", "en_US"}}, {"fr-FR"}, "fr_FR", "FR"},
      {{{"LC_MESSAGES", "de_AT"}, {"LANG", "en_US"}}, {"de-AT"}, "de_AT", "AT"},
      {{{"LC_ALL", ""}, {"LANG", "pt_BR"}}, {"pt-BR"}, "pt_BR", "BR"},
      {{{"LANG", "es_419.UTF-8"}}, {"es-419"}, "es_419", "419"},
      {{{"LANG", "sr_RS@latin"}}, {"sr-RS"}, "sr_RS", "RS"},
      {{{"LANG", "fr"}}, {"fr"}, "fr", std::nullopt},
      {{{"LANGUAGE", "zh-Hant:nb"}, {"LANG", "zh_TW.UTF-8"}}, {"zh-Hant", "nb"}, "zh_TW", "TW"},
      // "C" and "POSIX" name no language; unusable LANGUAGE entries fall through to the locale.
      {{{"LANG", "C.UTF-8"}}, {}, "C", std::nullopt},
      {{{"LC_ALL", "POSIX"}, {"LANG", "en_US"}}, {}, "C", std::nullopt},
      {{{"LANGUAGE", "C::POSIX:"}, {"LANG", "it_IT"}}, {"it-IT"}, "it_IT", "IT"},
      {{{"LANGUAGE", ":en_US:x:../../etc:ja"}}, {"en-US", "ja"}, "C", std::nullopt},
      {{{"LANG", "en_US/../x"}}, {}, "C", std::nullopt},
      {{{"LANG", "1a_US"}}, {}, "C", std::nullopt},
      {{}, {}, "C", std::nullopt},
  };
  for (const Case& c : cases) {
    std::string label;
    for (const auto& [k, v] : c.env) label += k + "=" + v + " ";
    SCOPED_TRACE(label);
    auto env = fixture(c.env);
    Ref<MutableArray> languages = SystemInfo::preferredLanguages(env);
    if (c.languages.empty()) {
      EXPECT_EQ(languages, nullptr);
    } else {
      EXPECT_EQ(texts(languages), c.languages);
    }
    EXPECT_EQ(SystemInfo::currentLocaleIdentifier(env)->str(), c.identifier);
    Ref<String> country = SystemInfo::currentLocaleCountryCode(env);
    EXPECT_EQ(country ? std::optional<std::string>(country->str()) : std::nullopt, c.country);
  }
}

TEST(HostProgram, SystemExecutablesAndBundleIdentifier) {
  struct Case {
    const char* path;
    bool system;
    std::optional<std::string> identifier;
  };
  const Case cases[] = {
      {"/usr/bin/maps", true, "maps"},
      {"/usr/sbin/daemon", true, "daemon"},
      {"/bin/sh", true, "sh"},
      {"/sbin/init", true, "init"},
      {"/usr/local/bin/maps", false, "maps"},
      {"/usr/bin/sub/maps", false, "maps"},
      {"/home/u/usr/bin/maps", false, "maps"},
      {"/opt/app/host (deleted)", false, "host"},
      {"/usr/bin/", false, std::nullopt},
      {"/", false, std::nullopt},
      {"", false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(SystemInfo::isSystemExecutable(c.path), c.system);
    Ref<String> id = SystemInfo::bundleIdentifierForExecutable(c.path);
    EXPECT_EQ(id ? std::optional<std::string>(id->str()) : std::nullopt, c.identifier);
  }
  EXPECT_TRUE(SystemInfo::isDeveloperMode(fixture({{"TAV_DEVELOPER_MODE", "1"}})));
  EXPECT_FALSE(SystemInfo::isDeveloperMode(fixture({{"TAV_DEVELOPER_MODE", "yes"}})));
  EXPECT_FALSE(SystemInfo::isDeveloperMode(fixture({})));
}

TEST(HostProgram, RealAnswersForThisTestProgram) {
  Ref<String> id = SystemInfo::mainBundleIdentifier();
  ASSERT_NE(id, nullptr);
  EXPECT_EQ(id->str(), "environment_system_info_test");
  uint8_t flag = 0xAA;
  EXPECT_FALSE(SystemInfo::isSystemApplication(&flag));  // built in a build folder, not /usr/bin
  EXPECT_TRUE(flag == 0 || flag == 1);
  EXPECT_FALSE(SystemInfo::isSystemApplication(nullptr));
}

TEST(DeviceName, LowerCasedAsUtf8WhateverTheProcessLocale) {
  struct Case {
    const char* text;
    const char* lower;
  };
  const Case cases[] = {
      {"HOST-42.Local", "host-42.local"},
      {"\xc3\x89" "CRAN", "\xc3\xa9" "cran"},                        // ÉCRAN: écran
      {"\xce\x91\xce\x98\xce\x97\xce\x9d\xce\x91", "\xce\xb1\xce\xb8\xce\xb7\xce\xbd\xce\xb1"},  // Greek
      {"\xd0\x94\xd0\x9e\xd0\x9c", "\xd0\xb4\xd0\xbe\xd0\xbc"},  // Cyrillic
      {"\xf0\x90\x90\x80", "\xf0\x90\x90\xa8"},                   // beyond the BMP: U+10400 to U+10428
      {"\xe2\x82\xac" "1 \xe6\x97\xa5", "\xe2\x82\xac" "1 \xe6\x97\xa5"},  // no case: unchanged
      // Not UTF-8: ASCII letters lower-cased, every other byte as it is.
      {"\xc9" "CRAN", "\xc9" "cran"},                                // Latin-1 É
      {"AB\xc3", "ab\xc3"},                                          // cut short
      {"\xc3" "A", "\xc3" "a"},                                      // lead byte without its follower
      {"\xc0\x81" "A", "\xc0\x81" "a"},                              // overlong
      {"\xed\xa0\x80" "X", "\xed\xa0\x80" "x"},                      // a surrogate
      {"\xf4\x90\x80\x80" "Y", "\xf4\x90\x80\x80" "y"},              // beyond U+10FFFF
      {"\x80\xbf" "Z\xff", "\x80\xbf" "z\xff"},                        // stray continuation bytes
      {"", ""},
  };
  const char* before = std::setlocale(LC_ALL, nullptr);
  const std::string saved = before ? before : "C";
  for (const char* processLocale : {"C", "C.UTF-8"}) {
    if (std::setlocale(LC_ALL, processLocale) == nullptr) continue;
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::PrintToString(std::string(c.text)) + " under " + processLocale);
      EXPECT_EQ(SystemInfo::lowerCased(c.text), c.lower);
    }
  }
  std::setlocale(LC_ALL, saved.c_str());
}

TEST(SystemInfoHooks, ReplaceSomeAnswersAndResetAll) {
  SystemInfo::Hooks hooks;
  hooks.deviceName = [] { return String::make("Fixture"); };
  SystemInfo::setHooks(hooks);
  EXPECT_EQ(SystemInfo::deviceName()->str(), "Fixture");
  EXPECT_EQ(SystemInfo::mainBundleIdentifier()->str(), "environment_system_info_test");  // not hooked
  SystemInfo::resetHooks();
  Ref<String> real = SystemInfo::deviceName();
  if (real) {
    EXPECT_NE(real->length(), 0u);
  }
}

}  // namespace
}  // namespace tav
