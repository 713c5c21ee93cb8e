#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "environment/TAVEnvironment.h"
#include "support/TempDir.h"
#include "platform/Dictionary.h"
#include "platform/MutableArray.h"
#include "platform/Null.h"
#include "platform/Preferences.h"
#include "platform/SystemInfo.h"
#include "tav/String.h"
#include "tav/TAVEnvironment.h"

namespace tav {
namespace {

using test::kDomainFile;
using test::TempDir;

Ref<String> text(std::optional<std::string> value) { return value ? String::make(*value) : nullptr; }

std::optional<std::string> str(const Ref<String>& value) {
  return value ? std::optional<std::string>(value->str()) : std::nullopt;
}

// Every test runs with its own preferences root and with the platform answers it installs; the
// kept values start empty.
class EnvironmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(prefs_.path().empty());
    Preferences::setRootOverride(prefs_.path());
    resetPlatformIdForTesting();
    resetProductInfoForTesting();
  }
  void TearDown() override {
    SystemInfo::resetHooks();
    Preferences::setRootOverride(std::nullopt);
    resetPlatformIdForTesting();
    resetProductInfoForTesting();
  }

  TempDir prefs_;
};

using LocaleIdTest = EnvironmentTest;

TEST_F(LocaleIdTest, FollowsTheLanguageTable) {
  struct Case {
    std::optional<std::string> language;  // none: no preferred language at all
    std::optional<std::string> country;
    std::string expected;
  };
  const Case cases[] = {
      {"en", "US", "en_US"},       {"en", "DE", "en_DE"},
      {"en-GB", "GB", "en-GB_GB"}, {"nb", "NO", "no_NO"},
      {"nb", std::nullopt, "no"},  {"nb", "", "no"},
      {"nb-NO", "NO", "nb-NO_NO"}, {"zh-Hant", "HK", "zh_TW"},
      {"zh-Hans", "US", "zh_CN"},  {"zh-Hans", std::nullopt, "zh_CN"},
      {"zh-HK", "HK", "zh-HK_HK"}, {"ZH-HANT", "TW", "ZH-HANT_TW"},
      {"fr", std::nullopt, "fr"},  {std::nullopt, "GB", "ident_LOCALE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language.value_or("(no list)") + " / " + c.country.value_or("(none)"));
    SystemInfo::Hooks hooks;
    hooks.preferredLanguages = [&c]() -> Ref<MutableArray> {
      if (!c.language) return nullptr;
      auto list = MutableArray::make();
      list->addObject(String::make(*c.language));
      list->addObject(String::make("de"));
      return list;
    };
    hooks.currentLocaleCountryCode = [&c] { return text(c.country); };
    hooks.currentLocaleIdentifier = [] { return String::make("ident_LOCALE"); };
    SystemInfo::setHooks(hooks);
    EXPECT_EQ(str(TAVLocaleId()), c.expected);
  }
}

TEST_F(LocaleIdTest, AnEmptyListOrAnAbsentFirstEntryGivesTheLocaleIdentifier) {
  // An empty list, a list whose first slot is none, and one whose first slot is the placeholder.
  const std::vector<std::vector<Ref<Object>>> lists = {
      {}, {nullptr, String::make("en")}, {Null::null(), String::make("en")}};
  for (size_t i = 0; i < lists.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& items = lists[i];
    SystemInfo::Hooks hooks;
    hooks.preferredLanguages = [&items] {
      auto list = MutableArray::make();
      for (const Ref<Object>& item : items) list->addObject(item);
      return list;
    };
    hooks.currentLocaleCountryCode = [] { return String::make("US"); };
    hooks.currentLocaleIdentifier = [] { return String::make("en_GB"); };
    SystemInfo::setHooks(hooks);
    EXPECT_EQ(str(TAVLocaleId()), "en_GB");
  }
}

TEST_F(LocaleIdTest, WorksFromTheRealEnvironmentAnswers) {
  // No hooks: whatever this process's locale environment is, a text comes back.
  Ref<String> id = TAVLocaleId();
  ASSERT_NE(id, nullptr);
  EXPECT_NE(id->length(), 0u);
}

TEST_F(EnvironmentTest, UserAgentIsTheSameConstant) {
  Ref<String> agent = TAVUserAgent();
  ASSERT_NE(agent, nullptr);
  EXPECT_EQ(agent->str(), "Quenwick");
  EXPECT_EQ(TAVUserAgent(), agent);
}

TEST_F(EnvironmentTest, AppNameIsAskedOnEveryCall) {
  std::optional<std::string> answer = "org.example.host";
  SystemInfo::Hooks hooks;
  hooks.mainBundleIdentifier = [&answer] { return text(answer); };
  SystemInfo::setHooks(hooks);
  EXPECT_EQ(str(TAVAppName()), "org.example.host");
  answer = std::nullopt;
  EXPECT_EQ(TAVAppName(), nullptr);
  answer = "other";
  EXPECT_EQ(str(TAVAppName()), "other");

  SystemInfo::resetHooks();
  EXPECT_EQ(str(TAVAppName()), "environment_identifiers_test");  // this program's own name
}

// Platform identifier.

struct PlatformAnswers {
  bool systemApplication = false;
  bool flag = false;
  std::optional<std::string> deviceName = "Handset";
};

void installPlatformAnswers(const PlatformAnswers& a) {
  SystemInfo::Hooks hooks;
  hooks.isSystemApplication = [a](uint8_t* flag) {
    *flag = a.flag ? 1 : 0;
    return a.systemApplication;
  };
  hooks.deviceName = [a] { return text(a.deviceName); };
  SystemInfo::setHooks(hooks);
}

using PlatformIdTest = EnvironmentTest;

TEST_F(PlatformIdTest, FormsFromTheTestTheFlagAndTheDeviceName) {
  struct Case {
    bool systemApplication;
    bool flag;
    std::optional<std::string> preference;  // the DeviceName preference; none: no such key
    std::optional<std::string> deviceName;
    std::string expected;
  };
  const Case cases[] = {
      {false, true, std::nullopt, "Handset", "com.kestrine.handset:developer"},
      {true, true, std::nullopt, "Handset", "com.kestrine.handset"},
      {false, false, std::nullopt, "Handset", "com.kestrine.handset"},
      {true, false, std::nullopt, "Handset", "com.kestrine.handset"},
      {false, false, "My Box", "Handset", "com.kestrine.My Box"},
      {false, true, "My Box", "Handset", "com.kestrine.My Box:developer"},
      {false, false, " ", "Handset", "com.kestrine. "},
      {false, false, "", "Handset", "com.kestrine.handset"},
      {false, false, "", "HOST-42.Local", "com.kestrine.host-42.local"},
      {false, false, std::nullopt, "\xc3\x89" "CRAN", "com.kestrine.\xc3\xa9" "cran"},  // ÉCRAN: écran
      {false, false, std::nullopt, std::nullopt, "com.kestrine.unknown"},
      {false, true, std::nullopt, "", "com.kestrine.unknown:developer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    installPlatformAnswers({c.systemApplication, c.flag, c.deviceName});
    if (c.preference) {
      prefs_.write(kDomainFile, std::string(R"({"DeviceName": ")") + *c.preference + "\"}");
    } else {
      prefs_.write(kDomainFile, "{}");
    }
    EXPECT_EQ(str(computePlatformId()), c.expected);
  }
}

TEST_F(PlatformIdTest, TheFlagStartsClearForTheTest) {
  // A test that leaves the flag alone means a clear flag.
  SystemInfo::Hooks hooks;
  hooks.isSystemApplication = [](uint8_t*) { return false; };
  hooks.deviceName = [] { return String::make("Handset"); };
  SystemInfo::setHooks(hooks);
  EXPECT_EQ(str(computePlatformId()), "com.kestrine.handset");
}

TEST_F(PlatformIdTest, IsWorkedOutOnceAndKept) {
  installPlatformAnswers({false, false, "First"});
  prefs_.write(kDomainFile, "{}");
  Ref<String> id = TAVPlatformId();
  EXPECT_EQ(str(id), "com.kestrine.first");

  prefs_.write(kDomainFile, R"({"DeviceName": "Changed"})");
  installPlatformAnswers({false, true, "Second"});
  EXPECT_EQ(TAVPlatformId(), id);  // the same object
  EXPECT_EQ(str(id), "com.kestrine.first");
}

TEST_F(PlatformIdTest, ConcurrentFirstUseGivesEveryThreadTheSameObject) {
  std::atomic<int> computations{0};
  SystemInfo::Hooks hooks;
  hooks.isSystemApplication = [](uint8_t*) { return false; };
  hooks.deviceName = [&computations] {
    computations.fetch_add(1);
    return String::make("Handset");
  };
  SystemInfo::setHooks(hooks);

  constexpr int kThreads = 16;
  std::vector<Ref<String>> seen(kThreads);
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      seen[i] = TAVPlatformId();
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_NE(seen[0], nullptr);
  EXPECT_EQ(seen[0]->str(), "com.kestrine.handset");
  for (const Ref<String>& id : seen) EXPECT_EQ(id, seen[0]);
  EXPECT_GE(computations.load(), 1);
  EXPECT_EQ(TAVPlatformId(), seen[0]);
}

// Product information.

class ProductInfoTest : public EnvironmentTest {
 protected:
  // Installs a record with the given entries; every request of it is counted.
  void installRecord(std::optional<std::string> name, std::optional<std::string> version,
                     std::optional<std::string> build, bool present = true) {
    SystemInfo::Hooks hooks;
    hooks.copySystemVersion = [this, name, version, build, present]() -> Ref<Dictionary> {
      reads_.fetch_add(1);
      if (!present) return nullptr;
      auto record = Dictionary::make();
      if (name) record->setObject(String::make(*name), SystemInfo::kProductName);
      if (version) record->setObject(String::make(*version), SystemInfo::kProductVersion);
      if (build) record->setObject(String::make(*build), SystemInfo::kBuildVersion);
      return record;
    };
    SystemInfo::setHooks(hooks);
  }

  std::atomic<int> reads_{0};
};

TEST_F(ProductInfoTest, OneReadFillsAllThreeWithTheirCrossedNames) {
  installRecord("P", "V", "B");
  EXPECT_EQ(str(TAVSoftwareVersion()), "V");
  EXPECT_EQ(reads_.load(), 1);
  EXPECT_EQ(str(TAVProductVersion()), "B");
  EXPECT_EQ(str(TAVProductName()), "P");
  EXPECT_EQ(reads_.load(), 1);
  EXPECT_EQ(TAVProductName(), TAVProductName());  // kept: the same object
}

TEST_F(ProductInfoTest, ASetterBeforeAnyReadIsNeverOverwritten) {
  installRecord("P", "V", "B");
  auto x = String::make("X");
  TAVSetProductName(x);
  EXPECT_EQ(TAVProductName(), x);
  EXPECT_EQ(reads_.load(), 0);
  EXPECT_EQ(str(TAVSoftwareVersion()), "V");
  EXPECT_EQ(reads_.load(), 1);
  EXPECT_EQ(str(TAVProductVersion()), "B");
  EXPECT_EQ(TAVProductName(), x);
  EXPECT_EQ(reads_.load(), 1);
}

TEST_F(ProductInfoTest, ASetterGivenNothingMakesTheNextGetterReadAgain) {
  installRecord("P", "V", "B");
  Ref<String> before = TAVProductVersion();
  EXPECT_EQ(str(before), "B");
  Ref<String> name = TAVProductName();

  TAVSetProductVersion(nullptr);
  EXPECT_EQ(str(TAVProductVersion()), "B");
  EXPECT_EQ(reads_.load(), 2);
  EXPECT_EQ(TAVProductName(), name);  // the other slots keep their objects
  EXPECT_EQ(str(before), "B");        // the caller's earlier result stays valid
}

TEST_F(ProductInfoTest, ASetterGivenTheKeptObjectChangesNothing) {
  installRecord("P", "V", "B");
  Ref<String> name = TAVProductName();
  TAVSetProductName(name);
  EXPECT_EQ(TAVProductName(), name);
  EXPECT_EQ(str(name), "P");
  // An equal text is another object: it replaces the kept one.
  auto equal = String::make("P");
  TAVSetProductName(equal);
  EXPECT_EQ(TAVProductName(), equal);
  EXPECT_EQ(reads_.load(), 1);
}

TEST_F(ProductInfoTest, ASetterSharesTheObject) {
  installRecord("P", "V", "B");
  auto version = MutableString::make("1.0");
  TAVSetSoftwareVersion(version);
  version->setString("2.0");
  EXPECT_EQ(str(TAVSoftwareVersion()), "2.0");
  TAVSetSoftwareVersion(String::make("3.0"));
  EXPECT_EQ(str(TAVSoftwareVersion()), "3.0");
  EXPECT_EQ(str(version), "2.0");  // the caller's object is untouched by the replacement
}

TEST_F(ProductInfoTest, AMissingEntryIsReadAgainOnEveryCall) {
  installRecord("P", "V", std::nullopt);
  EXPECT_EQ(TAVProductVersion(), nullptr);
  EXPECT_EQ(TAVProductVersion(), nullptr);
  EXPECT_EQ(reads_.load(), 2);
  Ref<String> name = TAVProductName();
  Ref<String> version = TAVSoftwareVersion();
  EXPECT_EQ(str(name), "P");
  EXPECT_EQ(str(version), "V");
  EXPECT_EQ(reads_.load(), 2);  // those two were filled by the first read
  EXPECT_EQ(TAVProductVersion(), nullptr);
  EXPECT_EQ(reads_.load(), 3);
  EXPECT_EQ(TAVProductName(), name);
  EXPECT_EQ(TAVSoftwareVersion(), version);

  // Once the record has the entry, the next call takes it.
  installRecord("Q", "W", "B");
  EXPECT_EQ(str(TAVProductVersion()), "B");
  EXPECT_EQ(str(TAVProductName()), "P");
}

TEST_F(ProductInfoTest, NoRecordGivesNothingAndIsAskedAgain) {
  installRecord(std::nullopt, std::nullopt, std::nullopt, /*present=*/false);
  EXPECT_EQ(TAVSoftwareVersion(), nullptr);
  EXPECT_EQ(TAVProductVersion(), nullptr);
  EXPECT_EQ(TAVProductName(), nullptr);
  EXPECT_EQ(reads_.load(), 3);
}

TEST_F(ProductInfoTest, RecordEntriesAreCopied) {
  auto entry = MutableString::make("P");
  SystemInfo::Hooks hooks;
  hooks.copySystemVersion = [entry] {
    auto record = Dictionary::make();
    record->setObject(entry, SystemInfo::kProductName);
    record->setObject(Dictionary::make(), SystemInfo::kProductVersion);  // not a text: missing
    return record;
  };
  SystemInfo::setHooks(hooks);
  Ref<String> name = TAVProductName();
  EXPECT_NE(name, entry);
  entry->setString("changed");
  EXPECT_EQ(str(TAVProductName()), "P");
  EXPECT_EQ(TAVSoftwareVersion(), nullptr);
}

TEST_F(ProductInfoTest, ConcurrentFirstUseGivesEveryThreadTheSameObject) {
  installRecord("P", "V", "B");
  constexpr int kThreads = 16;
  std::vector<Ref<String>> names(kThreads), versions(kThreads);
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      // Half start from the name, half from the version, so that both orders race.
      if (i % 2 == 0) {
        names[i] = TAVProductName();
        versions[i] = TAVProductVersion();
      } else {
        versions[i] = TAVProductVersion();
        names[i] = TAVProductName();
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_EQ(str(names[0]), "P");
  ASSERT_EQ(str(versions[0]), "B");
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(names[i], names[0]);
    EXPECT_EQ(versions[i], versions[0]);
  }
}

TEST_F(ProductInfoTest, SettersAndGettersMayRunTogether) {
  installRecord("P", "V", "B");
  const std::set<std::string> allowed = {"P", "A", "B", "C"};
  constexpr int kSetters = 4, kGetters = 4, kRounds = 2000;
  std::atomic<bool> unexpected{false};
  std::latch start(kSetters + kGetters);
  std::vector<std::thread> threads;
  for (int s = 0; s < kSetters; ++s) {
    threads.emplace_back([&, s] {
      const Ref<String> values[] = {String::make("A"), String::make("B"), String::make("C"), nullptr};
      start.arrive_and_wait();
      for (int r = 0; r < kRounds; ++r) {
        const Ref<String>& value = values[(r + s) % 4];
        TAVSetProductName(value);
        TAVSetProductName(value);  // the very object again
      }
    });
  }
  for (int g = 0; g < kGetters; ++g) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      for (int r = 0; r < kRounds; ++r) {
        Ref<String> name = TAVProductName();
        // Read the text after the setters may have replaced it: it must still be intact.
        if (name && allowed.count(name->str()) == 0) unexpected = true;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(unexpected.load());
}

}  // namespace
}  // namespace tav
