// The dispatch main queue on the Qt thread. The application's models and
// controllers run on the process dispatcher's main queue; in the Qt program
// the Qt thread hosts that queue (DispatcherImpl::hostMain): each queued item
// writes an eventfd, a QSocketNotifier wakes the Qt event loop and the drain
// runs what is queued. Delayed work and timers stay dispatch timers (the
// dispatcher's timer thread posts them, which wakes the drain in turn).
//
// While a modal alert runs (QtAlertRunner) draining pauses, as the platform
// holds main-queue work during a modal run; the drain resumes once the
// last pause ends. Work that itself runs a modal loop holds the queue anyway.
//
// One drain per process; made and destroyed on the Qt thread.
#pragma once

#include <QObject>

#include <memory>

class QSocketNotifier;

namespace krv::dispatch {
class DispatcherImpl;
}

namespace krv::app {

class QtMainQueueDrain final : public QObject {
  Q_OBJECT

 public:
  // Hosts `dispatcher`'s main queue on the calling (Qt) thread; isActive()
  // is false when it could not (another runner, manual mode, no eventfd).
  explicit QtMainQueueDrain(dispatch::DispatcherImpl& dispatcher, QObject* parent = nullptr);
  ~QtMainQueueDrain() override;

  bool isActive() const { return active_; }
  // The process's drain, or null.
  static QtMainQueueDrain* current();

  // Holds the drain for its lifetime (nestable).
  class Pause {
   public:
    Pause();
    ~Pause();
    Pause(const Pause&) = delete;
    Pause& operator=(const Pause&) = delete;

   private:
    QtMainQueueDrain* drain_;
  };

 public slots:
  // Runs what is queued unless paused.
  void drain();

 private:
  void pause();
  void resume();

  dispatch::DispatcherImpl& dispatcher_;
  std::shared_ptr<int> eventFd_;
  QSocketNotifier* notifier_ = nullptr;
  bool active_ = false;
  int paused_ = 0;
  bool pending_ = false;
};

}  // namespace krv::app
