// The watch on one file of a folder: replaced by a rename, written in place, removed; the
// other files of the folder are none of its business, and a burst is told once.
#include "platform/file_watch.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <cstdio>
#include <functional>

#include "platform/file_util.h"
#include "tests/platform/temp_dir.h"

namespace trvx::platform {
namespace {

QCoreApplication& App() {
  static int argc = 1;
  static char name[] = "file-watch-test";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* app = new QCoreApplication(argc, argv);
  return *app;
}

// Runs the loop for `ms`.
void Spin(int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(1);
  }
}

TEST(FileWatchTest, ReplacedWrittenAndRemovedAreToldOtherFilesAreNot) {
  App();
  test::TempDir dir;
  const std::string path = dir.File("TrvxC.cfg");
  ASSERT_TRUE(WriteFileAtomic(path, "one", 0600));
  QObject context;
  int told = 0;
  FileWatch watch(
      path, &context, [&told] { ++told; }, 50);
  ASSERT_TRUE(watch.Active());

  const struct Step {
    const char* what;
    std::function<void()> act;
    int expected;
  } steps[] = {
      {"another file", [&] { ASSERT_TRUE(WriteFileAtomic(dir.File("TrvxC.log"), "x", 0600)); }, 0},
      {"renamed over", [&] { ASSERT_TRUE(WriteFileAtomic(path, "two", 0600)); }, 1},
      {"written in place",
       [&] {
         std::FILE* f = std::fopen(path.c_str(), "w");
         ASSERT_NE(f, nullptr);
         std::fputs("three", f);
         std::fclose(f);
       },
       1},
      {"a burst",
       [&] {
         for (int i = 0; i < 5; ++i) ASSERT_TRUE(WriteFileAtomic(path, std::to_string(i), 0600));
       },
       1},
      {"removed", [&] { ASSERT_TRUE(RemoveFile(path)); }, 1},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    told = 0;
    step.act();
    Spin(300);
    EXPECT_EQ(told, step.expected);
  }
}

}  // namespace
}  // namespace trvx::platform
