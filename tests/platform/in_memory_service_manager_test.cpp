// The service manager double other areas test their install and uninstall sequences with.
#include "platform/in_memory_service_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace trvx::platform {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Result = ServiceManager::Result;
using Op = InMemoryServiceManager::Op;

// Name, display name and program path all differ, so a double that mixed up two of the fields
// would be caught when the list is checked.
const ServiceInfo kClient{"Tarvex Client 3.0 NT", "Tarvex Client 3.0", "/opt/c/TrvxCNT"};

TEST(InMemoryServiceManager, LifeCycleAndCallLog) {
  InMemoryServiceManager m;
  EXPECT_TRUE(m.Available());
  EXPECT_THAT(m.Calls(), IsEmpty()) << "asking for availability touches nothing";
  EXPECT_EQ(m.Create(kClient), Result::Ok);
  // The second create is refused, yet it still goes into the log: the log holds attempts in call
  // order, not successes.
  EXPECT_EQ(m.Create(kClient), Result::AlreadyExists);
  // Lookup ignores case, but the log keeps the spelling the caller passed, which is why the
  // expected log has this one entry in small letters.
  EXPECT_EQ(m.Query("tarvex client 3.0 nt"), ServiceState::Stopped);
  EXPECT_EQ(m.Stop(kClient.name), Result::NotRunning);
  EXPECT_EQ(m.Start(kClient.name), Result::Ok);
  EXPECT_EQ(m.Start(kClient.name), Result::AlreadyRunning);
  EXPECT_EQ(m.Query(kClient.name), ServiceState::Running);
  auto list = m.List();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].displayName, "Tarvex Client 3.0");
  EXPECT_EQ((*list)[0].programPath, "/opt/c/TrvxCNT");
  EXPECT_EQ(m.Delete(kClient.name), Result::Ok) << "a running service may be deleted";
  EXPECT_EQ(m.Delete(kClient.name), Result::NotFound);
  EXPECT_EQ(m.Start("Other"), Result::NotFound);
  EXPECT_EQ(m.Query("Other"), std::nullopt);
  // Refused calls, such as the second Delete and those on "Other", are listed too. Only
  // Available() leaves no entry, so a sequence test can compare the whole log without allowing for
  // it.
  EXPECT_THAT(m.Calls(),
              ElementsAre("Create Tarvex Client 3.0 NT", "Create Tarvex Client 3.0 NT",
                          "Query tarvex client 3.0 nt", "Stop Tarvex Client 3.0 NT",
                          "Start Tarvex Client 3.0 NT", "Start Tarvex Client 3.0 NT",
                          "Query Tarvex Client 3.0 NT", "List", "Delete Tarvex Client 3.0 NT",
                          "Delete Tarvex Client 3.0 NT", "Start Other", "Query Other"));
  m.ClearCalls();
  EXPECT_THAT(m.Calls(), IsEmpty());
}

TEST(InMemoryServiceManager, FailNextFailsExactlyThatManyCallsOfOneOperation) {
  InMemoryServiceManager m;
  m.AddService(kClient);
  // Each operation has its own countdown. The failed Query below does not use up a Start failure,
  // so Start fails twice around it and the third Start succeeds.
  m.FailNext(Op::Start, 2);
  m.FailNext(Op::Query, 1);
  m.FailNext(Op::List, 1);
  EXPECT_EQ(m.Start(kClient.name), Result::Failed);
  EXPECT_EQ(m.Query(kClient.name), std::nullopt);
  EXPECT_EQ(m.Query(kClient.name), ServiceState::Stopped) << "failed start changed nothing";
  EXPECT_EQ(m.Start(kClient.name), Result::Failed);
  EXPECT_EQ(m.Start(kClient.name), Result::Ok);
  EXPECT_FALSE(m.List());
  EXPECT_TRUE(m.List());

  // Without a count, one call fails. The client is running at this point because of the last Start
  // above, so the failed Stop has a state it could wrongly change.
  m.FailNext(Op::Create);
  m.FailNext(Op::Delete);
  m.FailNext(Op::Stop);
  EXPECT_EQ(m.Create({"New", "New", "/x"}), Result::Failed);
  EXPECT_FALSE(m.Find("New"));
  EXPECT_EQ(m.Stop(kClient.name), Result::Failed);
  EXPECT_EQ(m.Query(kClient.name), ServiceState::Running);
  EXPECT_EQ(m.Delete(kClient.name), Result::Failed);
  EXPECT_TRUE(m.Find(kClient.name));
  EXPECT_EQ(m.Delete(kClient.name), Result::Ok);
}

TEST(InMemoryServiceManager, PendingStatesSettleAfterTheGivenQueries) {
  InMemoryServiceManager m;
  m.AddService(kClient);
  // The number counts queries that still report the pending state. With 2, the first two queries
  // say StartPending and the third says Running; Start calls in between do not count.
  m.SetStartOutcome(ServiceState::StartPending, 2);
  m.SetStopPendingQueries(3);
  EXPECT_EQ(m.Start(kClient.name), Result::Ok);
  EXPECT_EQ(m.Start(kClient.name), Result::AlreadyRunning) << "start pending counts as started";
  EXPECT_EQ(m.Query(kClient.name), ServiceState::StartPending);
  EXPECT_EQ(m.Query(kClient.name), ServiceState::StartPending);
  EXPECT_EQ(m.Query(kClient.name), ServiceState::Running);
  EXPECT_EQ(m.Stop(kClient.name), Result::Ok);
  EXPECT_EQ(m.Stop(kClient.name), Result::Ok) << "a second stop while stopping is harmless";
  for (int i = 0; i < 3; ++i) EXPECT_EQ(m.Query(kClient.name), ServiceState::StopPending) << i;
  EXPECT_EQ(m.Query(kClient.name), ServiceState::Stopped);

  m.SetStartOutcome(ServiceState::StartPending);  // never settles
  // A negative count means the state never settles by itself. Twenty queries go well past the
  // counts of 2 and 3 used above.
  m.SetStopPendingQueries(-1);
  EXPECT_EQ(m.Start(kClient.name), Result::Ok);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(m.Query(kClient.name), ServiceState::StartPending);
  // No number of queries would end this pending start, so the state is set by hand to give Stop a
  // running service.
  m.SetState(kClient.name, ServiceState::Running);
  EXPECT_EQ(m.Stop(kClient.name), Result::Ok);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(m.Query(kClient.name), ServiceState::StopPending);
}

TEST(InMemoryServiceManager, SetUpHelpersAreNotLogged) {
  InMemoryServiceManager m;
  m.SetAvailable(false);
  EXPECT_FALSE(m.Available());
  m.AddService(kClient);
  m.SetState(kClient.name, ServiceState::Paused);
  // Find ignores case like Query but stays out of the log. The assertion must come before the next
  // line, which dereferences the result.
  ASSERT_TRUE(m.Find("TARVEX CLIENT 3.0 NT"));
  EXPECT_EQ(m.Find(kClient.name)->state, ServiceState::Paused);
  EXPECT_THAT(m.Calls(), IsEmpty());
  EXPECT_EQ(m.Start(kClient.name), Result::AlreadyRunning) << "paused is not stopped";
}

}  // namespace
}  // namespace trvx::platform
