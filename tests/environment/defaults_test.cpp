#include <gtest/gtest.h>

#include <filesystem>

#include "environment/TAVDefaults.h"
#include "support/TempDir.h"
#include "platform/Number.h"
#include "platform/Preferences.h"
#include "tav/String.h"
#include "tav/TAVEnvironment.h"

namespace tav {
namespace {

using test::kDomainFile;
using test::TempDir;

TEST(TAVDefaultsDomain, IsTheWholePathAndTheSameObjectEveryTime) {
  Ref<String> domain = TAVDefaultsDomain();
  ASSERT_NE(domain, nullptr);
  EXPECT_EQ(domain->str(), "/var/mobile/Library/Preferences/com.kestrine.TAV");
  EXPECT_EQ(TAVDefaultsDomain(), domain);
}

TEST(TAVErrorDomain, IsTheSameConstantEveryTime) {
  Ref<String> domain = TAVErrorDomain();
  ASSERT_NE(domain, nullptr);
  EXPECT_EQ(domain->str(), "TAVErrorDomain");
  EXPECT_EQ(TAVErrorDomain(), domain);
}

class TAVGetDefaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    Preferences::setRootOverride(dir_.path());
  }
  void TearDown() override { Preferences::setRootOverride(std::nullopt); }

  void store(const std::string& json) { dir_.write(kDomainFile, json); }

  TempDir dir_;
  const Ref<String> key_ = String::make("TAVCollectionURL");
  const Ref<String> default_ = String::make("https://default.invalid/vqd/sqc");
};

TEST_F(TAVGetDefaultTest, AbsentOrEmptyValueGivesTheVeryDefault) {
  // Each content leaves the key without a usable value.
  const char* const contents[] = {
      nullptr,  // no file at all
      R"({})",
      R"({"DeviceName": "x"})",
      R"({"TAVCollectionURL": ""})",
      R"({"TAVCollectionURL": 42})",
      R"({"TAVCollectionURL": null})",
      R"({"TAVCollectionURL": )",
      "not json",
  };
  for (const char* content : contents) {
    SCOPED_TRACE(content ? content : "(no file)");
    if (content) store(content);
    EXPECT_EQ(TAVGetDefault(key_, default_), default_);  // the very object, not a copy
    EXPECT_EQ(TAVGetDefault(key_, nullptr), nullptr);
    Ref<Object> number = Number::withInt32(7);
    EXPECT_EQ(TAVGetDefault(key_, number), number);  // any kind of default
  }
  EXPECT_EQ(TAVGetDefault(nullptr, default_), default_);
}

TEST_F(TAVGetDefaultTest, StoredTextComesBackUnchanged) {
  const char* const texts[] = {" ", "http://127.0.0.1:8080/vqd/sqc", "  padded  ", "My Box"};
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    store(std::string(R"({"TAVCollectionURL": ")") + text + "\"}");
    auto value = std::dynamic_pointer_cast<String>(TAVGetDefault(key_, default_));
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->str(), text);
  }
}

TEST_F(TAVGetDefaultTest, CachesNothing) {
  store(R"({"TAVCollectionURL": "http://127.0.0.1:1/a"})");
  auto first = std::dynamic_pointer_cast<String>(TAVGetDefault(key_, default_));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->str(), "http://127.0.0.1:1/a");

  store(R"({"TAVCollectionURL": "http://127.0.0.1:2/b"})");
  auto second = std::dynamic_pointer_cast<String>(TAVGetDefault(key_, default_));
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->str(), "http://127.0.0.1:2/b");
  EXPECT_EQ(first->str(), "http://127.0.0.1:1/a");  // what the caller got earlier stays

  store(R"({"TAVCollectionURL": ""})");
  EXPECT_EQ(TAVGetDefault(key_, default_), default_);
  std::filesystem::remove(std::filesystem::path(dir_.path()) / kDomainFile);
  EXPECT_EQ(TAVGetDefault(key_, default_), default_);
}

}  // namespace
}  // namespace tav
