#include "app/ui/qt/main_queue_drain.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <QTimer>

#include "platform/dispatch/dispatch_impl.h"

namespace krv::app {

namespace {
QtMainQueueDrain* g_current = nullptr;
}

QtMainQueueDrain::QtMainQueueDrain(dispatch::DispatcherImpl& dispatcher, QObject* parent)
    : QObject(parent), dispatcher_(dispatcher) {
  const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return;
  // The descriptor lives as long as the dispatcher may still call the wake.
  eventFd_ = std::shared_ptr<int>(new int(fd), [](int* p) {
    ::close(*p);
    delete p;
  });
  notifier_ = new QSocketNotifier(fd, QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, [this] {
    uint64_t n;
    (void)!::read(*eventFd_, &n, sizeof n);
    drain();
  });
  std::shared_ptr<int> wakeFd = eventFd_;
  if (failed(dispatcher_.hostMain([wakeFd] {
        const uint64_t one = 1;
        (void)!::write(*wakeFd, &one, sizeof one);
      }))) {
    notifier_->setEnabled(false);
    return;
  }
  active_ = true;
  g_current = this;
}

QtMainQueueDrain::~QtMainQueueDrain() {
  if (active_) dispatcher_.unhostMain();
  if (g_current == this) g_current = nullptr;
}

QtMainQueueDrain* QtMainQueueDrain::current() { return g_current; }

void QtMainQueueDrain::drain() {
  if (!active_) return;
  if (paused_ > 0) {
    pending_ = true;
    return;
  }
  pending_ = false;
  dispatcher_.drainMain();
}

void QtMainQueueDrain::pause() { ++paused_; }

void QtMainQueueDrain::resume() {
  if (--paused_ == 0 && pending_) QTimer::singleShot(0, this, &QtMainQueueDrain::drain);
}

QtMainQueueDrain::Pause::Pause() : drain_(QtMainQueueDrain::current()) {
  if (drain_) drain_->pause();
}

QtMainQueueDrain::Pause::~Pause() {
  if (drain_ && drain_ == QtMainQueueDrain::current()) drain_->resume();
}

}  // namespace krv::app
