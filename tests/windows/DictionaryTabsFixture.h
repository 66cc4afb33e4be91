#pragma once
// The data folder, file and list helpers shared by the hot-word and snippet tab tests.
#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/Uuid.h"
#include "stores/DictionaryStore.h"
#include "stores/JSONFileStore.h"
#include "windows/DictionaryScreen.h"
#include "windows/WindowsTestFixture.h"

namespace tovrin::test {

using ListPart = windows::DictionaryListView::Part;

// Shows `screen` at a usual size with its layout done, so its list has rows to click.
inline void showLaidOut(QWidget* screen) {
  screen->resize(640, 700);
  screen->show();
  QCoreApplication::processEvents();
}

// Shows `screen` shorter than its page, active, laid out: a long list then runs past the
// bottom of the window and the page scrolls.
inline void showActiveAndShort(QWidget* screen) {
  screen->resize(640, 560);
  screen->show();
  screen->activateWindow();
  QCoreApplication::processEvents();
}

// The list's row for `key` as drawn, null when there is none.
inline const windows::DictionaryListRow* listRow(const windows::DictionaryListView* list, const QString& key) {
  const int row = list->listModel()->rowOf(key);
  return row < 0 ? nullptr : &list->listModel()->at(row);
}

// Presses and releases the mouse on `part` of the row for `key`, as a user clicks it;
// false when the row or that part of it is not there.
inline bool clickRow(windows::DictionaryListView* list, const QString& key, ListPart part) {
  const int row = list->listModel()->rowOf(key);
  if (row < 0) return false;
  const QRect r = list->partRect(row, part);
  if (r.isEmpty()) return false;
  mousePress(list->viewport(), r.center());
  mouseRelease(list->viewport(), r.center());
  return true;
}

inline nlohmann::json readJson(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  return nlohmann::json::parse(f.readAll().toStdString());
}

class DictionaryTabTest : public ::testing::Test {
 protected:
  QString root() const { return tmp.path() + QStringLiteral("/Tovrin"); }
  QString file() const { return root() + QStringLiteral("/dictionary.json"); }
  // The file once the store has written every change made so far.
  nlohmann::json stored(DictionaryStore& store) const {
    store.waitForWrites();
    return readJson(file());
  }
  void writeDictionary(const QByteArray& text) const {
    QDir().mkpath(root());
    QFile f(file());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(text);
  }

  // `count` hot words ("词0", "词1", …, each with one alias) stored as the file the store loads.
  DictionaryPayload saveHotWords(int count) const {
    DictionaryPayload payload;
    for (int i = 0; i < count; ++i) {
      DictionaryEntry e;
      e.id = Uuid::random();
      e.canonical = "词" + std::to_string(i);
      e.aliases = {"alias" + std::to_string(i)};
      payload.entries.push_back(e);
    }
    JSONFileStore(root()).save(DictionaryStore::kFileName, payload.toJson());
    return payload;
  }

  QTemporaryDir tmp;
};

}  // namespace tovrin::test
