#pragma once
// The data folder and file helpers shared by the hot-word and snippet tab tests.
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tovrin::test {

inline nlohmann::json readJson(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  return nlohmann::json::parse(f.readAll().toStdString());
}

class DictionaryTabTest : public ::testing::Test {
 protected:
  QString root() const { return tmp.path() + QStringLiteral("/Tovrin"); }
  QString file() const { return root() + QStringLiteral("/dictionary.json"); }
  nlohmann::json stored() const { return readJson(file()); }
  void writeDictionary(const QByteArray& text) const {
    QDir().mkpath(root());
    QFile f(file());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(text);
  }

  QTemporaryDir tmp;
};

}  // namespace tovrin::test
