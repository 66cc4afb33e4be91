/*
 * Tests JSONFileStore, which saves a JSON value to a named file under a root folder and loads it
 * back through a caller-supplied decoder. Outcomes such as Missing and Undecodable, and the path
 * of any file moved aside, are reported in a JsonLoadReport. A small Sample type provides toJson
 * and a guarded decode. The tests check folder and file modes, pretty-printed output, whole
 * replacement without leftover temporary files, moving undecodable files aside under distinct
 * names, log messages, failures caused by blocked paths and size limits, and the default root
 * taken from XDG_DATA_HOME.
 */
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "stores/JSONFileStore.h"
#include "stores/StoreTestFixture.h"

namespace tovrin {
namespace {

using test::FileSizeLimit;
using test::LogCapture;
using test::modeOf;
using test::namesIn;
using test::readBytes;
using test::writeBytes;

const QString kStoreCat = QStringLiteral("com.tovrin.app.store");

struct Sample {
  std::string name;
  std::string url;
  bool operator==(const Sample&) const = default;
  json::Json toJson() const {
    json::Json j = json::Json::object();
    j["name"] = name;
    j["url"] = url;
    return j;
  }
  // Per the undecodable table below, a non-object, a missing key or a non-string name or url makes
  // this decode fail.
  static json::Decoded<Sample> decode(const json::Json& j) {
    return json::decodeGuarded([&] {
      json::requireObject(j, "sample");
      return Sample{json::readString(j, "name"), json::readString(j, "url")};
    });
  }
};

class JSONFileStoreTest : public ::testing::Test {
 protected:
  QTemporaryDir tmp;
  // Two levels below the temporary folder, so the store has to create the missing parents.
  QString root() const { return tmp.path() + QStringLiteral("/share/Tovrin"); }
};

// A missing file is not an error: nothing is logged, the outcome is Missing, and the folder still
// ends up created at 0700.
TEST_F(JSONFileStoreTest, MissingFolderIsCreatedPrivateAndMissingFileIsSilentlyAbsent) {
  LogCapture logs;
  JSONFileStore store(root());
  JsonLoadReport report;
  auto v = store.load<Sample>(QStringLiteral("sample.json"), &Sample::decode, &report);
  EXPECT_FALSE(v.has_value());
  EXPECT_EQ(report.outcome, JsonLoadReport::Outcome::Missing);
  EXPECT_TRUE(QFileInfo(root()).isDir());
  EXPECT_EQ(modeOf(root()), 0700);
  EXPECT_TRUE(logs.messages(kStoreCat).isEmpty());
}

// Checks that slashes stay unescaped, keys are indented by two spaces, name comes before url as
// toJson inserted them, and the file mode is 0600.
TEST_F(JSONFileStoreTest, SaveRoundTripsPrettyPrintedWithLiteralSlashesAndPrivateMode) {
  JSONFileStore store(root());
  const Sample s{"阿里云", "https://h/p"};
  ASSERT_TRUE(store.save(QStringLiteral("sample.json"), s.toJson()));
  const QString path = root() + QStringLiteral("/sample.json");
  const QByteArray bytes = readBytes(path);
  EXPECT_TRUE(bytes.contains("\"https://h/p\"")) << bytes.constData();
  EXPECT_TRUE(bytes.contains("\n  \"name\"")) << "pretty-printed with two spaces";
  EXPECT_LT(bytes.indexOf("\"name\""), bytes.indexOf("\"url\"")) << "field order kept";
  EXPECT_EQ(modeOf(path), 0600);
  auto back = store.load<Sample>(QStringLiteral("sample.json"), &Sample::decode);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, s);
}

// The first value is much longer than the second, so any leftover bytes from it would make the
// load fail; only sample.json may remain in the folder.
TEST_F(JSONFileStoreTest, SecondSaveReplacesTheFirstWholly) {
  JSONFileStore store(root());
  store.save(QStringLiteral("sample.json"), Sample{std::string(5000, 'x'), "https://a/long"}.toJson());
  store.save(QStringLiteral("sample.json"), Sample{"b", "https://b"}.toJson());
  auto back = store.load<Sample>(QStringLiteral("sample.json"), &Sample::decode);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, (Sample{"b", "https://b"}));
  // No temporary files are left next to it.
  EXPECT_EQ(namesIn(root()), QStringList{QStringLiteral("sample.json")});
}

struct BadCase {
  const char* label;
  QByteArray bytes;
};

class JSONFileStoreUndecodable : public JSONFileStoreTest, public ::testing::WithParamInterface<BadCase> {};

// The bad file is written straight to the store's path. Load must log once, move the file aside so
// the path is free, keep its bytes unchanged, log the aside name, and leave that copy untouched by
// a later save.
TEST_P(JSONFileStoreUndecodable, IsLoggedOnceAndKeptAsideByteForByte) {
  LogCapture logs;
  JSONFileStore store(root());
  const QString path = store.filePath(QStringLiteral("sample.json"));
  writeBytes(path, GetParam().bytes);

  JsonLoadReport report;
  auto v = store.load<Sample>(QStringLiteral("sample.json"), &Sample::decode, &report);
  EXPECT_FALSE(v.has_value());
  EXPECT_EQ(report.outcome, JsonLoadReport::Outcome::Undecodable);
  EXPECT_EQ(logs.count(kStoreCat, QStringLiteral("解码 sample.json 失败：")), 1);

  // The original is no longer in the way of the next save, and survives under the aside name.
  EXPECT_FALSE(QFileInfo::exists(path));
  ASSERT_FALSE(report.keptAsidePath.isEmpty());
  EXPECT_TRUE(
      QFileInfo(report.keptAsidePath).fileName().startsWith(QStringLiteral("sample.json.unreadable-")));
  EXPECT_EQ(readBytes(report.keptAsidePath), GetParam().bytes);
  EXPECT_EQ(logs.count(kStoreCat, QFileInfo(report.keptAsidePath).fileName()), 1);

  store.save(QStringLiteral("sample.json"), Sample{"new", "https://n"}.toJson());
  EXPECT_EQ(readBytes(report.keptAsidePath), GetParam().bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Table, JSONFileStoreUndecodable,
    ::testing::Values(BadCase{"empty", QByteArray()}, BadCase{"null", QByteArray("null")},
                      BadCase{"truncated", QByteArray("{\"name\": \"a\", \"url\": \"htt")},
                      BadCase{"wrongType", QByteArray("{\"name\": 3, \"url\": \"https://h\"}")},
                      BadCase{"missingKey", QByteArray("{\"name\": \"a\"}")},
                      BadCase{"notUtf8", QByteArray("{\"name\": \"\xff\xfe\", \"url\": \"u\"}")}),
    [](const auto& info) { return std::string(info.param.label); });

// Two aside moves made back to back must get different names, so the second does not overwrite the
// first.
TEST_F(JSONFileStoreTest, TwoUndecodableLoadsInOneSecondKeepBothFiles) {
  JSONFileStore store(root());
  const QString path = store.filePath(QStringLiteral("sample.json"));
  writeBytes(path, "first");
  JsonLoadReport a, b;
  store.load<Sample>(QStringLiteral("sample.json"), &Sample::decode, &a);
  writeBytes(path, "second");
  store.load<Sample>(QStringLiteral("sample.json"), &Sample::decode, &b);
  ASSERT_FALSE(a.keptAsidePath.isEmpty());
  ASSERT_FALSE(b.keptAsidePath.isEmpty());
  EXPECT_NE(a.keptAsidePath, b.keptAsidePath);
  EXPECT_EQ(readBytes(a.keptAsidePath), QByteArray("first"));
  EXPECT_EQ(readBytes(b.keptAsidePath), QByteArray("second"));
}

TEST_F(JSONFileStoreTest, WriteFailureIsLoggedAndLeavesTheOldFile) {
  // A regular file where the data folder should be: fails even for root.
  const QString parent = tmp.path() + QStringLiteral("/share");
  QDir().mkpath(parent);
  writeBytes(parent + QStringLiteral("/Tovrin"), "not a folder");
  LogCapture logs;
  JSONFileStore store(root());
  // The save fails and is logged, the blocking file is unchanged, and a load finds nothing.
  EXPECT_FALSE(store.save(QStringLiteral("sample.json"), Sample{"a", "b"}.toJson()));
  EXPECT_EQ(logs.count(kStoreCat, QStringLiteral("写入 sample.json 失败：")), 1);
  EXPECT_EQ(readBytes(parent + QStringLiteral("/Tovrin")), QByteArray("not a folder"));
  EXPECT_FALSE(store.load<Sample>(QStringLiteral("sample.json"), &Sample::decode).has_value());
}

// A folder at the target name makes the final rename fail, while the other file saved earlier
// keeps its contents.
TEST_F(JSONFileStoreTest, FailedSaveKeepsThePreviousContents) {
  JSONFileStore store(root());
  ASSERT_TRUE(store.save(QStringLiteral("sample.json"), Sample{"old", "https://o"}.toJson()));
  const QByteArray before = readBytes(store.filePath(QStringLiteral("sample.json")));
  // A folder in place of the file: the rename over it must fail.
  const QString blocked = QStringLiteral("blocked.json");
  QDir().mkpath(store.filePath(blocked) + QStringLiteral("/inner"));
  LogCapture logs;
  EXPECT_FALSE(store.save(blocked, Sample{"x", "y"}.toJson()));
  EXPECT_EQ(logs.count(kStoreCat, QStringLiteral("写入 blocked.json 失败：")), 1);
  EXPECT_TRUE(QFileInfo(store.filePath(blocked) + QStringLiteral("/inner")).isDir());
  EXPECT_EQ(readBytes(store.filePath(QStringLiteral("sample.json"))), before);
}

TEST_F(JSONFileStoreTest, ADiskFullDuringTheWriteKeepsTheOldFile) {
  JSONFileStore store(root());
  ASSERT_TRUE(store.save(QStringLiteral("sample.json"), Sample{"old", "https://o"}.toJson()));
  const QByteArray before = readBytes(store.filePath(QStringLiteral("sample.json")));
  LogCapture logs;
  {
    // Smaller than Qt's write buffer: the failure only shows when the bytes go out.
    FileSizeLimit limit(1024);
    EXPECT_FALSE(
        store.save(QStringLiteral("sample.json"), Sample{std::string(4000, 'x'), "https://n"}.toJson()));
  }
  EXPECT_EQ(logs.count(kStoreCat, QStringLiteral("写入 sample.json 失败：")), 1);
  // The old contents survive and no temporary file is left beside it.
  EXPECT_EQ(readBytes(store.filePath(QStringLiteral("sample.json"))), before);
  EXPECT_EQ(namesIn(root()), QStringList{QStringLiteral("sample.json")});
}

// The variable is restored, or unset if it was unset before, so other tests see the original
// environment.
TEST_F(JSONFileStoreTest, TheDefaultRootIsTovrinInTheUserDataFolder) {
  const QByteArray saved = qgetenv("XDG_DATA_HOME");
  qputenv("XDG_DATA_HOME", QFile::encodeName(tmp.path()));
  EXPECT_EQ(JSONFileStore::defaultRoot(), tmp.path() + QStringLiteral("/Tovrin"));
  if (saved.isNull()) {
    qunsetenv("XDG_DATA_HOME");
  } else {
    qputenv("XDG_DATA_HOME", saved);
  }
}

// Loose permissions on an existing folder are brought back to 0700 by constructing the store and
// calling directory().
TEST_F(JSONFileStoreTest, ExistingLooseFolderIsTightened) {
  QDir().mkpath(root());
  QFile::setPermissions(root(), QFileDevice::Permissions(0x7755));
  JSONFileStore store(root());
  store.directory();
  EXPECT_EQ(modeOf(root()), 0700);
}

}  // namespace
}  // namespace tovrin
