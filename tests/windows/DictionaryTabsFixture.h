#pragma once
// The data folder, file and list helpers shared by the hot-word and snippet tab tests.
#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>

#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/Uuid.h"
#include "desktop/BrandPalette.h"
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

// True when `row` is drawn with the keys' mark (the accent frame down its left side) in
// `image`, a grab of the list viewport's `area`.
inline bool showsKeysMarkIn(const QImage& image, const QRect& area, windows::DictionaryListView* list, int row) {
  const QRect r = list->visualRect(list->listModel()->index(row));
  const int y = r.bottom() - 10 - area.top();  // inside the row, below the gap above it
  if (y < 0 || y >= area.height()) return false;
  const QColor accent = desktop::brand::accent();
  for (int x = 0; x <= 3; ++x) {
    const QColor c = image.pixelColor(QPoint(x, y) * image.devicePixelRatio());
    if (std::abs(c.red() - accent.red()) + std::abs(c.green() - accent.green()) + std::abs(c.blue() - accent.blue()) < 90)
      return true;
  }
  return false;
}

// Only the row is drawn: the list is as tall as all its rows (280,000 px at 5,000 words).
inline bool showsKeysMark(windows::DictionaryListView* list, int row) {
  const QRect r = list->visualRect(list->listModel()->index(row));
  const QRect area(0, r.top(), list->viewport()->width(), r.height());
  return showsKeysMarkIn(list->viewport()->grab(area).toImage(), area, list, row);
}

inline int markedRow(windows::DictionaryListView* list) {
  std::vector<int> inSight;
  QRect area;
  for (int row = 0; row < list->listModel()->rowCount(); ++row) {
    if (!list->rowInSight(row)) continue;
    inSight.push_back(row);
    area |= list->visualRect(list->listModel()->index(row));
  }
  if (inSight.empty()) return -1;
  area = QRect(0, area.top(), list->viewport()->width(), area.height());
  const QImage image = list->viewport()->grab(area).toImage();  // once, the rows in sight only
  int found = -1;
  for (const int row : inSight) {
    if (!showsKeysMarkIn(image, area, list, row)) continue;
    if (found >= 0) return -2;  // more than one
    found = row;
  }
  return found;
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
