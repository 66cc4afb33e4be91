#include "platform/Clipboard.h"

namespace tovrin::platform {

const std::vector<QString>& plainTextTypes() {
  static const std::vector<QString> kTypes = {
      QStringLiteral("UTF8_STRING"), QStringLiteral("text/plain;charset=utf-8"),
      QStringLiteral("text/plain"), QStringLiteral("STRING"), QStringLiteral("TEXT")};
  return kTypes;
}

bool PasteboardSnapshot::Item::concealedBy(const std::map<QString, QByteArray>& payloads) {
  if (payloads.count(QString::fromLatin1(PasteboardTypes::kConcealedMarker))) return true;
  // Our own item carries the "secret" hint only to stay out of clipboard histories: it
  // is dictated text, and given back as such when a later snapshot finds it.
  if (writtenByUs(payloads)) return false;
  const auto hint = payloads.find(QString::fromLatin1(PasteboardTypes::kPasswordManagerHint));
  return hint != payloads.end() && hint->second.trimmed() == PasteboardTypes::kPasswordManagerSecret;
}

bool PasteboardSnapshot::Item::writtenByUs(const std::map<QString, QByteArray>& payloads) {
  return payloads.count(QString::fromLatin1(PasteboardTypes::kInjectionMarker)) != 0;
}

std::optional<QString> PasteboardSnapshot::Item::text() const {
  for (const QString& type : plainTextTypes()) {
    const auto it = payloads.find(type);
    if (it == payloads.end()) continue;
    if (type == QLatin1String("STRING")) return QString::fromLatin1(it->second);
    if (type == QLatin1String("TEXT")) {
      // TEXT is answered in whatever encoding the owner chose; only UTF-8 and Latin-1 are readable.
      const auto form = wireForms.find(type);
      if (form != wireForms.end() && form->second.type == "STRING") return QString::fromLatin1(it->second);
      if (form != wireForms.end() && form->second.type == "COMPOUND_TEXT") continue;
    }
    return QString::fromUtf8(it->second);
  }
  return std::nullopt;
}

std::vector<PasteboardSnapshot::Item> PasteboardSnapshot::restorableItems() const {
  std::vector<Item> out;
  for (const Item& item : items)
    if (!item.isConcealed) out.push_back(item);
  return out;
}

}  // namespace tovrin::platform
