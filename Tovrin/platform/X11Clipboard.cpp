#include "platform/X11Clipboard.h"

#include <QLoggingCategory>
#include <QSet>

#include "platform/X11Selections.h"

namespace tovrin::platform {

namespace {
Q_LOGGING_CATEGORY(lcClip, "com.tovrin.app.inject")

using x11::ConvertResult;
using x11::SelectionData;
using x11::SelectionEngine;

x11::Selection selectionOf(X11Clipboard::Which w) {
  return w == X11Clipboard::Which::Clipboard ? x11::Selection::Clipboard : x11::Selection::Primary;
}

// Targets that describe the selection rather than hold its data.
bool isMetaTarget(const QByteArray& t) {
  static const QSet<QByteArray> kMeta = {"TARGETS", "MULTIPLE", "TIMESTAMP", "SAVE_TARGETS", "DELETE",
                                         "INSERT_SELECTION", "INSERT_PROPERTY", "CLIENT_WINDOW"};
  return kMeta.contains(t);
}

PasteboardSnapshot::Item itemFromTargets(const std::map<QByteArray, SelectionData>& targets) {
  PasteboardSnapshot::Item item;
  for (const auto& [name, value] : targets) {
    const QString type = QString::fromLatin1(name);
    item.payloads[type] = value.data;
    if (value.type != name || value.format != 8) item.wireForms[type] = {value.type, value.format};
  }
  item.isConcealed = PasteboardSnapshot::Item::concealedBy(item.payloads);
  return item;
}

std::optional<QString> decodeText(const SelectionData& v) {
  if (v.format != 8) return std::nullopt;
  if (v.type == "UTF8_STRING" || v.type.toLower().startsWith("text/plain")) return QString::fromUtf8(v.data);
  if (v.type == "STRING") return QString::fromLatin1(v.data);
  return std::nullopt;  // COMPOUND_TEXT and other encodings
}
}  // namespace

X11Clipboard::X11Clipboard(Which which) : which_(which) {}

bool X11Clipboard::available() const { return SelectionEngine::instance() != nullptr; }

std::uint64_t X11Clipboard::changeCount() const {
  auto* e = SelectionEngine::instance();
  return e ? e->changeCount(selectionOf(which_)) : 0;
}

std::uint64_t X11Clipboard::textFetchCount() const {
  auto* e = SelectionEngine::instance();
  return e ? e->textFetchCount(selectionOf(which_)) : 0;
}

std::uint64_t X11Clipboard::textFetchCountBy(std::uint64_t client) const {
  auto* e = SelectionEngine::instance();
  return e ? e->textFetchCountBy(selectionOf(which_), client) : 0;
}

bool X11Clipboard::ownsContents() const {
  auto* e = SelectionEngine::instance();
  return e && e->ownsNow(selectionOf(which_));
}

QCoro::Task<PasteboardSnapshot> X11Clipboard::capture() {
  PasteboardSnapshot snapshot;
  SelectionEngine* e = SelectionEngine::instance();
  if (!e) co_return snapshot;
  const x11::Selection sel = selectionOf(which_);
  if (e->ownsNow(sel)) {
    if (!e->ownedTargets(sel).empty()) snapshot.items.push_back(itemFromTargets(e->ownedTargets(sel)));
    co_return snapshot;
  }
  if (e->ownerWindow(sel) == 0) co_return snapshot;  // nobody owns it: an empty clipboard

  const auto deadline = std::chrono::steady_clock::now() + kCaptureBudget;
  auto left = [deadline] {
    return std::min(kTargetReadLimit, std::chrono::duration_cast<std::chrono::milliseconds>(
                                          deadline - std::chrono::steady_clock::now()));
  };
  QList<QByteArray> names;
  const ConvertResult list = co_await e->convert(sel, "TARGETS", left());
  if (list.ok()) names = e->atomNames(list.value);
  if (names.isEmpty()) names = {"UTF8_STRING"};  // an owner that cannot list its targets

  std::map<QByteArray, SelectionData> targets;
  // A concealed item is never written back: keep only the markers that say so, not the
  // secret. Our own item (left by an injection, perhaps re-offered by a clipboard
  // manager) says "secret" only to stay out of histories: it is read in full.
  const bool markedConcealed = names.contains(PasteboardTypes::kConcealedMarker);
  const bool ours = names.contains(PasteboardTypes::kInjectionMarker);
  bool kdeSecret = false;
  if (!ours && names.contains(PasteboardTypes::kPasswordManagerHint)) {
    const ConvertResult hint = co_await e->convert(sel, PasteboardTypes::kPasswordManagerHint, left());
    if (hint.ok()) {
      kdeSecret = hint.value.data.trimmed() == PasteboardTypes::kPasswordManagerSecret;
      targets[PasteboardTypes::kPasswordManagerHint] = hint.value;
    }
  }
  if (markedConcealed || kdeSecret) {
    if (markedConcealed) targets[PasteboardTypes::kConcealedMarker] = SelectionData{PasteboardTypes::kConcealedMarker, 8, {}};
    snapshot.items.push_back(itemFromTargets(targets));
    co_return snapshot;
  }

  QList<QByteArray> skipped;
  for (const QByteArray& name : names) {
    if (isMetaTarget(name) || targets.count(name)) continue;
    if (left().count() <= 0) {
      skipped.append(name);
      continue;
    }
    const ConvertResult r = co_await e->convert(sel, name, left());
    if (r.ok() && r.value.data.size() <= kMaxTargetBytes) {
      targets[name] = r.value;
    } else if (r.kind != ConvertResult::Kind::Refused) {
      skipped.append(name);
    }
  }
  if (!skipped.isEmpty())
    qCInfo(lcClip, "剪贴板快照跳过了未及时应答的类型：%s", skipped.join(", ").constData());
  if (!targets.empty()) snapshot.items.push_back(itemFromTargets(targets));
  co_return snapshot;
}

bool X11Clipboard::write(const std::map<QString, QByteArray>& payloads) {
  SelectionEngine* e = SelectionEngine::instance();
  if (!e) return false;
  std::map<QByteArray, SelectionData> targets;
  for (const auto& [type, bytes] : payloads) targets[type.toLatin1()] = SelectionData{type.toLatin1(), 8, bytes};
  return e->own(selectionOf(which_), std::move(targets));
}

bool X11Clipboard::restore(const PasteboardSnapshot& snapshot) {
  SelectionEngine* e = SelectionEngine::instance();
  if (!e) return false;
  const auto items = snapshot.restorableItems();
  if (items.empty()) return e->clear(selectionOf(which_));
  // An X selection holds one item.
  const PasteboardSnapshot::Item& item = items.front();
  std::map<QByteArray, SelectionData> targets;
  for (const auto& [type, bytes] : item.payloads) {
    const QByteArray name = type.toLatin1();
    const auto form = item.wireForms.find(type);
    if (form != item.wireForms.end()) targets[name] = SelectionData{form->second.type, form->second.format, bytes};
    else targets[name] = SelectionData{name, 8, bytes};
  }
  return e->own(selectionOf(which_), std::move(targets));
}

QCoro::Task<std::optional<QByteArray>> X11Clipboard::readType(QString type) {
  SelectionEngine* e = SelectionEngine::instance();
  if (!e) co_return std::nullopt;
  const x11::Selection sel = selectionOf(which_);
  const QByteArray name = type.toLatin1();
  if (e->ownsNow(sel)) {
    const auto& owned = e->ownedTargets(sel);
    const auto it = owned.find(name);
    if (it == owned.end()) co_return std::nullopt;
    co_return it->second.data;
  }
  if (e->ownerWindow(sel) == 0) co_return std::nullopt;
  const ConvertResult r = co_await e->convert(sel, name, kTargetReadLimit);
  if (!r.ok()) co_return std::nullopt;
  co_return r.value.data;
}

QCoro::Task<std::optional<QString>> X11Clipboard::readText() {
  co_return co_await readTextWithin(kTargetReadLimit);
}

QCoro::Task<std::optional<QString>> X11Clipboard::readTextWithin(std::chrono::milliseconds limit, bool* timedOut) {
  if (timedOut) *timedOut = false;
  SelectionEngine* e = SelectionEngine::instance();
  if (!e) co_return std::nullopt;
  const x11::Selection sel = selectionOf(which_);
  if (e->ownsNow(sel)) co_return itemFromTargets(e->ownedTargets(sel)).text();
  if (e->ownerWindow(sel) == 0) co_return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (const char* target : {"UTF8_STRING", "text/plain;charset=utf-8", "STRING"}) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    const ConvertResult r = co_await e->convert(sel, target, left);
    if (r.kind == ConvertResult::Kind::TimedOut) {
      if (timedOut) *timedOut = true;
      co_return std::nullopt;
    }
    if (!r.ok()) continue;
    if (auto text = decodeText(r.value)) co_return text;
  }
  co_return std::nullopt;
}

}  // namespace tovrin::platform
