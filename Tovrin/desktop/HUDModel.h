#pragma once
// What the HUD shows, observed by its view.
#include <QObject>
#include <QString>

namespace tovrin::desktop {

struct HUDMode {
  enum class Kind { hidden, recording, processing, flash };

  HUDMode() = default;  // hidden
  static HUDMode hidden() { return {}; }
  static HUDMode recording(bool command) { return HUDMode(Kind::recording, command, {}); }
  static HUDMode processing(QString text) { return HUDMode(Kind::processing, false, std::move(text)); }
  static HUDMode flash(QString text) { return HUDMode(Kind::flash, false, std::move(text)); }

  Kind kind() const { return kind_; }
  bool command() const { return command_; }  // Recording
  // The line shown beside the symbol.
  QString text() const;
  // Equal when the case and its payload are equal.
  friend bool operator==(const HUDMode&, const HUDMode&) = default;

 private:
  HUDMode(Kind k, bool c, QString t) : kind_(k), command_(c), text_(std::move(t)) {}
  Kind kind_ = Kind::hidden;
  bool command_ = false;
  QString text_;
};

class HUDModel : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  const HUDMode& mode() const { return mode_; }
  // Storing an equal mode notifies nobody.
  void setMode(const HUDMode& mode);

 signals:
  void modeChanged();

 private:
  HUDMode mode_ = HUDMode::hidden();
};

}  // namespace tovrin::desktop
