// The queue of program starts: every start waits its turn and is made in order, only starts
// that hang count against the bound, and a hung start never holds up the ones behind it.
#include "platform/start_queue.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "platform/clock.h"

namespace trvx::platform {
namespace {

QCoreApplication& App() {
  static int argc = 1;
  static char name[] = "start-queue-test";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* app = new QCoreApplication(argc, argv);
  return *app;
}

bool WaitFor(const std::function<bool()>& done, int ms = 10000) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(1);
  }
  return true;
}

// Starts that stay in their call until the test lets them go (a program on a hung folder).
class Gate {
 public:
  int Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    opened_.wait(lock, [this] { return open_; });
    return 0;
  }
  void Open() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      open_ = true;
    }
    opened_.notify_all();
  }
  ~Gate() { Open(); }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

class StartQueueTest : public ::testing::Test {
 protected:
  void SetUp() override { App(); }
  StartQueue::Done Record() {
    return [this](uint32_t tag, const std::string& label, int error) {
      outcomes[label] = error;
      tags.push_back(tag);
    };
  }

  ManualClock clock;
  QObject context;
  std::map<std::string, int> outcomes;  // label -> 0 or errno
  std::vector<uint32_t> tags;
};

TEST_F(StartQueueTest, FiveHundredStartsAskedAtOnceAllRun) {
  // One place: the starts are made exactly in the order asked. Four: never more at once.
  for (const size_t places : {size_t{1}, size_t{4}}) {
    SCOPED_TRACE(places);
    outcomes.clear();
    StartQueue::Limits limits;
    limits.underWay = places;
    StartQueue queue(&context, clock, Record(), limits);
    std::mutex mutex;
    std::vector<int> made;
    std::atomic<size_t> atOnce{0}, most{0};
    for (int i = 0; i < 500; ++i) {
      queue.Push(static_cast<uint32_t>(i % 50), "start " + std::to_string(i), [&, i] {
        const size_t now = ++atOnce;
        for (size_t seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        {
          std::lock_guard<std::mutex> lock(mutex);
          made.push_back(i);
        }
        --atOnce;
        return i % 100 == 7 ? ENOENT : 0;
      });
    }
    EXPECT_EQ(queue.UnderWay(), places);
    ASSERT_TRUE(WaitFor([&] { return outcomes.size() == 500; }));
    EXPECT_EQ(queue.Waiting(), 0u);
    EXPECT_EQ(queue.UnderWay(), 0u);
    EXPECT_LE(most.load(), places);
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(made.size(), 500u);
    if (places == 1) {
      for (size_t k = 0; k < made.size(); ++k) ASSERT_EQ(made[k], static_cast<int>(k));
    }
    int failed = 0;
    for (const auto& [label, error] : outcomes) failed += error != 0;
    EXPECT_EQ(failed, 5);
    EXPECT_EQ(outcomes["start 107"], ENOENT);
  }
}

TEST_F(StartQueueTest, HungStartsLetTheOthersPassUntilTooManyHang) {
  StartQueue::Limits limits;
  limits.underWay = 2;
  limits.hungAfterMs = 5000;
  limits.maxHung = 3;
  StartQueue queue(&context, clock, Record(), limits);
  Gate hung;
  std::atomic<int> quick{0};
  auto slow = [&hung] { return hung.Wait(); };
  auto fast = [&quick] {
    ++quick;
    return 0;
  };

  // Two hang, the two behind them wait their turn: nothing is refused yet.
  queue.Push(1, "hung 1", slow);
  queue.Push(1, "hung 2", slow);
  queue.Push(2, "quick 1", fast);
  queue.Push(2, "quick 2", fast);
  QCoreApplication::processEvents();
  EXPECT_EQ(queue.Waiting(), 2u);
  EXPECT_TRUE(outcomes.empty());

  // After a while the hung ones give up their places and the quick ones run.
  clock.AdvanceMs(5000);
  queue.Poll();
  ASSERT_TRUE(WaitFor([&] { return outcomes.size() == 2; }));
  EXPECT_EQ(outcomes["quick 1"], 0);
  EXPECT_EQ(outcomes["quick 2"], 0);
  EXPECT_EQ(queue.Hung(), 2u);

  // Two more hang, one more waits behind them: past the bound, what waits is given up, and
  // so is what comes while they hang.
  queue.Push(3, "hung 3", slow);
  queue.Push(3, "hung 4", slow);
  queue.Push(3, "behind", fast);
  EXPECT_EQ(queue.Waiting(), 1u);
  clock.AdvanceMs(5000);
  queue.Poll();
  EXPECT_EQ(queue.Hung(), 4u);
  EXPECT_EQ(outcomes["behind"], ETIMEDOUT);
  queue.Push(4, "later", fast);
  EXPECT_EQ(outcomes["later"], ETIMEDOUT);
  EXPECT_EQ(quick.load(), 2);

  // Once the folder answers, the hung starts report how they ended and starts are made again.
  hung.Open();
  ASSERT_TRUE(WaitFor([&] { return queue.Hung() == 0 && outcomes.count("hung 4"); }));
  EXPECT_EQ(outcomes["hung 1"], 0);
  queue.Push(5, "again", fast);
  ASSERT_TRUE(WaitFor([&] { return outcomes.count("again") == 1; }));
  EXPECT_EQ(outcomes["again"], 0);
}

}  // namespace
}  // namespace trvx::platform
