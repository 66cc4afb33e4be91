#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "stores/ProviderStore.h"
#include "stores/StoreTestFixture.h"

namespace tovrin {
namespace {

using test::LogCapture;
using test::readBytes;
using test::writeBytes;

LLMProviderConfig custom(const char* name) {
  auto c = ProviderPresets::makeDefaultLLM("provider-" + std::string(name));
  c.displayName = name;
  c.providerKind = ProviderKind::custom;
  return c;
}

class ProviderStoreTest : public ::testing::Test {
 protected:
  QTemporaryDir tmp;
  QString root() const { return tmp.path() + QStringLiteral("/Tovrin"); }
  QString file() const { return root() + QStringLiteral("/providers.json"); }
  json::Json fileJson() const { return json::parse(readBytes(file()).toStdString()); }
};

TEST_F(ProviderStoreTest, FirstStartSavesTheSeed) {
  ProviderStore store(root());
  ASSERT_TRUE(QFileInfo::exists(file()));
  const auto j = fileJson();
  ASSERT_EQ(j["llm"].size(), 1u);
  ASSERT_EQ(j["asr"].size(), 1u);
  const std::string llmId = j["llm"][0]["id"];
  const std::string asrId = j["asr"][0]["id"];
  EXPECT_EQ(llmId, QString::fromStdString(llmId).toUpper().toStdString());
  EXPECT_EQ(j["defaultLLMID"], llmId);
  EXPECT_EQ(j["defaultASRID"], asrId);
  EXPECT_TRUE(readBytes(file()).contains("\"https://dashscope.aliyuncs.com/compatible-mode/v1\""));

  const auto llm = store.defaultLLM();
  ASSERT_TRUE(llm);
  EXPECT_EQ(llm->providerKind, ProviderKind::dashscopeCN);
  EXPECT_EQ(llm->keychainAccount, "dashscope");
  const auto asr = store.defaultASR();
  ASSERT_TRUE(asr);
  EXPECT_EQ(asr->displayName, "通义千问 ASR Flash");
  EXPECT_EQ(asr->kind, ASRProviderKind::qwenASRFlash);
  EXPECT_EQ(asr->model, "qwen3-asr-flash");
  EXPECT_EQ(asr->baseURL, ProviderPresets::kDashScopeCNBaseURL);
  EXPECT_EQ(asr->languageHints, (std::vector<std::string>{"zh", "en"}));

  ProviderStore again(root());
  EXPECT_EQ(again.payload(), store.payload());
}

TEST_F(ProviderStoreTest, RemovalMovesOrClearsTheDefault) {
  ProviderStore store(root());
  const auto seedId = store.payload().llm[0].id;
  const auto a = custom("a");
  const auto b = custom("b");
  store.addLLM(a, false);
  store.addLLM(b, true);
  ASSERT_EQ(store.defaultLLM()->id, b.id);

  store.removeLLM(b.id);
  EXPECT_EQ(store.payload().defaultLLMID, std::optional<Uuid>(seedId));
  store.removeLLM(seedId);
  EXPECT_EQ(store.payload().defaultLLMID, std::optional<Uuid>(a.id));
  store.removeLLM(a.id);
  EXPECT_FALSE(store.payload().defaultLLMID.has_value());
  EXPECT_FALSE(store.defaultLLM().has_value());
  EXPECT_FALSE(fileJson().contains("defaultLLMID"));
  EXPECT_TRUE(fileJson().contains("defaultASRID"));
}

TEST_F(ProviderStoreTest, AddWithoutMakeDefaultOnlyFillsAMissingDefault) {
  ProviderStore store(root());
  const auto seedId = store.payload().llm[0].id;
  store.addLLM(custom("a"), false);
  EXPECT_EQ(store.payload().defaultLLMID, std::optional<Uuid>(seedId));
  store.removeLLM(seedId);
  store.removeLLM(store.payload().llm[0].id);
  const auto c = custom("c");
  store.addLLM(c, false);
  EXPECT_EQ(store.payload().defaultLLMID, std::optional<Uuid>(c.id));
  EXPECT_EQ(ProviderStore(root()).payload(), store.payload());
}

TEST_F(ProviderStoreTest, UpdateReplacesInPlaceAndUnknownIdsTouchNothing) {
  ProviderStore store(root());
  test::SignalRecorder changed(&store, &ProviderStore::payloadChanged);
  const QByteArray before = readBytes(file());
  store.updateLLM(custom("stranger"));
  EXPECT_EQ(readBytes(file()), before);
  EXPECT_EQ(changed.count(), 0);

  auto edited = store.payload().llm[0];
  edited.model = "qwen-max";
  store.updateLLM(edited);
  EXPECT_EQ(changed.count(), 1);
  EXPECT_EQ(ProviderStore(root()).payload().llm[0].model, "qwen-max");

  const auto other = Uuid::random();
  store.setDefaultLLM(other);  // not checked against the list
  EXPECT_EQ(store.payload().defaultLLMID, std::optional<Uuid>(other));
  EXPECT_EQ(store.defaultLLM()->id, edited.id);
  EXPECT_EQ(changed.count(), 2);
}

TEST_F(ProviderStoreTest, DanglingOrMissingDefaultsResolveToTheFirstEntry) {
  auto p = ProviderStore::seed();
  p.llm.push_back(custom("second"));
  p.defaultLLMID = Uuid::random();
  p.defaultASRID.reset();
  QDir().mkpath(root());
  writeBytes(file(), QByteArray::fromStdString(json::dump(p.toJson(), 2)));
  ProviderStore store(root());
  EXPECT_EQ(store.defaultLLM()->id, p.llm[0].id);
  EXPECT_EQ(store.defaultASR()->id, p.asr[0].id);
}

TEST_F(ProviderStoreTest, UserInformationInAnAddressIsNeverTakenInButAStoredOneStillLoads) {
  // A file written by hand (or by an older editor) with a password in an address loads
  // whole and keeps that address: the client sends it, and dropping it would break the
  // service without a word. The log names the entry, never the password.
  auto p = ProviderStore::seed();
  auto stored = custom("proxy");
  stored.baseURL = "http://me:hunter2@llm.example.com/v1";
  p.llm.push_back(stored);
  p.asr[0].baseURL = "https://me:hunter2@asr.example.com/v1";
  QDir().mkpath(root());
  writeBytes(file(), QByteArray::fromStdString(json::dump(p.toJson(), 2)));
  LogCapture logs;
  ProviderStore store(root());
  EXPECT_EQ(store.payload(), p);
  EXPECT_TRUE(store.unreadableFileKeptAside().isEmpty());
  EXPECT_EQ(logs.count(QStringLiteral("com.tovrin.app.store"), QStringLiteral("含用户名或密码")), 2);
  for (const QString& m : logs.messages(QStringLiteral("com.tovrin.app.store")))
    EXPECT_FALSE(m.contains(QStringLiteral("hunter2"))) << m.toStdString();

  // Added or updated, the address goes in without it (a name that is the address too).
  auto added = custom("added");
  added.baseURL = "https://u:hunter2@api.example.com:8443/v1";
  added.displayName = added.baseURL;
  store.addLLM(added, false);
  auto updated = store.payload().llm[1];
  updated.baseURL = "http://me:hunter3@llm.example.com/v1";
  store.updateLLM(updated);
  for (const QString& m : logs.messages(QStringLiteral("com.tovrin.app.store")))
    EXPECT_FALSE(m.contains(QStringLiteral("hunter"))) << m.toStdString();
  const ProviderStore reread(root());
  ASSERT_EQ(reread.payload().llm.size(), 3u);
  EXPECT_EQ(reread.payload().llm[1].baseURL, "http://llm.example.com/v1");
  EXPECT_EQ(reread.payload().llm[2].baseURL, "https://api.example.com:8443/v1");
  EXPECT_EQ(reread.payload().llm[2].displayName, "https://api.example.com:8443/v1");
  EXPECT_FALSE(readBytes(file()).contains("hunter3"));
  EXPECT_FALSE(readBytes(file()).contains("u:hunter2"));
}

TEST_F(ProviderStoreTest, AnUndecodableFileIsKeptAsideAndTheSeedSaved) {
  auto p = ProviderStore::seed();
  p.llm.push_back(custom("mine"));
  auto j = p.toJson();
  j["llm"][1]["providerKind"] = "fromTheFuture";
  const QByteArray text = QByteArray::fromStdString(json::dump(j, 2));
  QDir().mkpath(root());
  writeBytes(file(), text);

  LogCapture logs;
  ProviderStore store(root());
  EXPECT_EQ(logs.count(QStringLiteral("com.tovrin.app.store"), QStringLiteral("解码 providers.json 失败：")),
            1);
  ASSERT_EQ(store.payload().llm.size(), 1u);
  EXPECT_EQ(store.payload().llm[0].providerKind, ProviderKind::dashscopeCN);
  ASSERT_FALSE(store.unreadableFileKeptAside().isEmpty());
  EXPECT_EQ(readBytes(store.unreadableFileKeptAside()), text);
  EXPECT_EQ(ProviderStore(root()).payload(), store.payload());
}

TEST_F(ProviderStoreTest, AFileThatCannotBeReadIsNotReplacedByTheSeed) {
  QDir().mkpath(root());
  // A socket cannot be opened for reading, not even by root: it stands in for a
  // "providers.json" of another owner.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const QByteArray path = QFile::encodeName(file());
  ASSERT_LT(std::size_t(path.size()), sizeof(addr.sun_path));
  std::memcpy(addr.sun_path, path.constData(), std::size_t(path.size()));
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);

  LogCapture logs;
  ProviderStore store(root());
  ::close(fd);
  EXPECT_EQ(store.payload().llm.size(), 1u) << "runs on the seed";
  struct stat st {};
  ASSERT_EQ(::stat(path.constData(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode)) << "the unreadable file was replaced";
  EXPECT_EQ(logs.count(QStringLiteral("com.tovrin.app.store"), QStringLiteral("providers.json")), 0);
}

TEST_F(ProviderStoreTest, MissingListsFailTheFile) {
  QDir().mkpath(root());
  writeBytes(file(), R"({"llm": []})");
  ProviderStore store(root());
  EXPECT_EQ(store.payload().asr.size(), 1u);
  EXPECT_FALSE(store.unreadableFileKeptAside().isEmpty());
}

TEST_F(ProviderStoreTest, AnUnwritableFolderKeepsChangesInMemory) {
  writeBytes(root(), "a file where the folder should be");
  LogCapture logs;
  ProviderStore store(root());
  EXPECT_EQ(store.payload().llm.size(), 1u);
  store.addLLM(custom("x"), true);
  EXPECT_EQ(store.payload().llm.size(), 2u);
  EXPECT_EQ(logs.count(QStringLiteral("com.tovrin.app.store"), QStringLiteral("写入 providers.json 失败：")),
            2);
  EXPECT_EQ(readBytes(root()), QByteArray("a file where the folder should be"));
}

}  // namespace
}  // namespace tovrin
