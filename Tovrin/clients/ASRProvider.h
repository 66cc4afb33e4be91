#pragma once
// The speech-recognition contracts on the app side: a provider makes sessions; a session
// takes PCM chunks, reports running text and ends with one result. Operations are QCoro
// tasks on the main thread; failures are thrown as ASRError.
//
// Partials: `partial` carries each running update; `partialsFinished` is emitted once,
// when the session will send no more (finished by the service, failed, finished by the
// caller or cancelled). A session without live results has finished them when it is
// made (`arePartialsFinished()` is already true).
#include <QObject>

#include <memory>
#include <string>

#include <qcoro/qcorotask.h>

#include "core/ASRTypes.h"

namespace tovrin::clients {

class ASRSession : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  ~ASRSession() override = default;

  // Takes one chunk in; never throws. A transport failure is kept and surfaces from finish().
  virtual QCoro::Task<void> send(PCMChunk chunk) = 0;
  // Sends what is still held, tells the service the audio is complete, waits for the text.
  virtual QCoro::Task<ASRResult> finish() = 0;
  // Abandons the recognition and releases the connection and buffers; never throws,
  // may come at any time and more than once.
  virtual QCoro::Task<void> cancel() = 0;

  bool arePartialsFinished() const { return partialsDone_; }

 Q_SIGNALS:
  void partial(const tovrin::ASRPartial& update);
  void partialsFinished();

 protected:
  void yieldPartial(const ASRPartial& update) {
    if (!partialsDone_) Q_EMIT partial(update);
  }
  // Idempotent: the stream ends once.
  void finishPartials() {
    if (partialsDone_) return;
    partialsDone_ = true;
    Q_EMIT partialsFinished();
  }

 private:
  bool partialsDone_ = false;
};

class ASRProvider {
 public:
  virtual ~ASRProvider() = default;
  virtual std::string id() const = 0;
  virtual std::string displayName() const = 0;
  virtual ASRCapabilities capabilities() const = 0;
  // Throws ASRError::unauthorized when the provider holds no usable key.
  virtual QCoro::Task<void> validateCredentials() const = 0;
  virtual QCoro::Task<std::shared_ptr<ASRSession>> makeSession(ASRSessionConfig config) const = 0;
};

}  // namespace tovrin::clients
