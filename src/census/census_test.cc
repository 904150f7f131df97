/*
 * Checks the census against a FakePlatform whose answers are written down before each snapshot.
 * Most tests start from the same three objects, change one thing and compare the whole process
 * list, so a slip in a neighbour or in the order shows up too. The fake's counters then tell what
 * the census asked for and whether each string reference was given back.
 */
#include "census/census.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "census/fake_platform.h"

namespace census {

// NOLINTNEXTLINE(readability-identifier-naming): the name gtest looks for
void PrintTo(const AudioProcess& p, std::ostream* os) {
  *os << "{" << p.pid << ", \"" << p.bundleId << "\", \"" << p.path << "\", "
      << p.isRunningInput << "}";
}

namespace {

// Three healthy objects, each with a path.
void script(FakePlatform& fake) {
  // Fields are object id, pid, bundle id and running input. Only the middle object, 11, is
  // running, so a default of true is visible on its neighbours.
  fake.objects = {
      {10, 100, "org.a", 0}, {11, 101, "org.b", 1}, {12, 102, "org.c", 0}};
  fake.paths = {{100, "/bin/a"}, {101, "/bin/b"}, {102, "/bin/c"}};
}

// What script() yields for objects 10, 11 and 12 when nothing fails; these must change together
// with it.
const AudioProcess kA{100, "org.a", "/bin/a", false};
const AudioProcess kB{101, "org.b", "/bin/b", true};
const AudioProcess kC{102, "org.c", "/bin/c", false};

TEST(Census, ReadsEveryObjectInListOrder) {
  FakePlatform fake;
  // The ids are deliberately unsorted, so sorting by id or pid would fail the test. The 7 shows
  // that running input is true for values other than 1.
  fake.objects = {
      {30, 3, "org.c", 0}, {10, 1, "org.a", 7}, {20, 2, "org.b", 1}};
  fake.paths = {{1, "/bin/a"}, {2, "/bin/b"}, {3, "/bin/c"}};
  const Snapshot s = currentSnapshot(fake);
  EXPECT_TRUE(s.supported);
  EXPECT_EQ(s.processes,
            (std::vector<AudioProcess>{{3, "org.c", "/bin/c", false},
                                       {1, "org.a", "/bin/a", true},
                                       {2, "org.b", "/bin/b", true}}));
  EXPECT_EQ(fake.stringsHandedOut, 3);
  EXPECT_EQ(fake.stringsReleased, 3);
  EXPECT_EQ(fake.badReleases, 0);
}

// Every row of the failure table, each on the middle of three objects so that
// the neighbours show order is kept.
struct FailureCase {
  const char* name;
  // A plain function pointer is enough because the lambdas in the table capture nothing.
  void (*arrange)(FakePlatform&);
  std::vector<AudioProcess> expected;
};

// Each row breaks one answer and lists the full result. Where only a field is lost, the process
// stays with an empty string or true in that place; losing the pid loses the process, and losing
// the list loses them all. In the UTF-8 rows the two stray bytes ff and c3 each become U+FFFD,
// while the cut sequence e2 82 becomes a single one.
TEST(Census, TurnsEachFailureIntoItsDefault) {
  const std::vector<FailureCase> cases = {
      {"list size query fails",
       [](FakePlatform& f) { f.listSizeStatus = kBadObjectError; },
       {}},
      {"list size is zero", [](FakePlatform& f) { f.listSizeBytes = 0; }, {}},
      {"list size below one id",
       [](FakePlatform& f) { f.listSizeBytes = 3; },
       {}},
      {"list size not a multiple of 4 drops the remainder",
       [](FakePlatform& f) { f.listSizeBytes = 9; },
       {kA, kB}},
      {"list data read fails",
       [](FakePlatform& f) { f.listDataStatus = kBadObjectError; },
       {}},
      {"pid read fails",
       [](FakePlatform& f) {
         f.failures[{11, kAudioProcessPropertyPID}] = -1;
       },
       {kA, kC}},
      {"bundle id read fails",
       [](FakePlatform& f) {
         f.failures[{11, kAudioProcessPropertyBundleID}] = -1;
       },
       {kA, {101, "", "/bin/b", true}, kC}},
      {"bundle id read yields no string",
       [](FakePlatform& f) { f.objects[1].bundleId.reset(); },
       {kA, {101, "", "/bin/b", true}, kC}},
      {"process gone: no path",
       [](FakePlatform& f) { f.paths.erase(101); },
       {kA, {101, "org.b", "", true}, kC}},
      {"path is not UTF-8",
       [](FakePlatform& f) { f.paths[101] = "/bin/\xff\xc3"; },
       {kA, {101, "org.b", "/bin/\xEF\xBF\xBD\xEF\xBF\xBD", true}, kC}},
      {"bundle id is not UTF-8",
       [](FakePlatform& f) { f.objects[1].bundleId = "org.\xe2\x82"; },
       {kA, {101, "org.\xEF\xBF\xBD", "/bin/b", true}, kC}},
      {"path fills the buffer",
       [](FakePlatform& f) {
         // As long as the buffer, so the fake has no room for a terminator and the census gives up
         // the path.
         f.paths[101] = std::string(kPathBufferSize, 'p');
       },
       {kA, {101, "org.b", "", true}, kC}},
      {"longest path that fits",
       [](FakePlatform& f) {
         // One byte shorter leaves room for the terminator, so the path comes back whole. Together
         // with the row above this pins the exact limit.
         f.paths[101] = std::string(kPathBufferSize - 1, 'p');
       },
       {kA, {101, "org.b", std::string(kPathBufferSize - 1, 'p'), true}, kC}},
      {"running-input read fails: true",
       [](FakePlatform& f) { f.objects[0].runningInput.reset(); },
       {{100, "org.a", "/bin/a", true}, kB, kC}},
      {"running input any non-zero: true",
       [](FakePlatform& f) { f.objects[0].runningInput = 0x80000000U; },
       {{100, "org.a", "/bin/a", true}, kB, kC}},
      {"list shrank: trailing zero ids dropped",
       [](FakePlatform& f) { f.listShrinksTo = 1; },
       {kA}},
      {"duplicate pids kept",
       [](FakePlatform& f) {
         // Object 12 now shares pid 100 with object 10. Both entries stay, and both get /bin/a
         // because paths are looked up by pid.
         f.objects[2].pid = 100;
         f.paths.erase(102);
       },
       {kA, kB, {100, "org.c", "/bin/a", false}}},
  };
  for (const FailureCase& c : cases) {
    // A fresh fake for each row keeps one row's changes and counters out of the next.
    FakePlatform fake;
    script(fake);
    c.arrange(fake);
    const Snapshot s = currentSnapshot(fake);
    EXPECT_TRUE(s.supported) << c.name;
    EXPECT_EQ(s.processes, c.expected) << c.name;
    EXPECT_EQ(fake.liveStrings(), 0U) << c.name;
    EXPECT_EQ(fake.badReleases, 0) << c.name;
  }
}

TEST(Census, SkippedObjectGetsNoFurtherReads) {
  FakePlatform fake;
  script(fake);
  fake.objects[1].pid.reset();
  currentSnapshot(fake);
  // The reads also include the list itself and the other objects, hence the filter on 11.
  for (const auto& [object, selector] : fake.reads) {
    if (object == 11) {
      EXPECT_EQ(selector, kAudioProcessPropertyPID);
    }
  }
  // Pid 101 was never learned, so no path may be looked up for it.
  EXPECT_EQ(fake.pathLookups, (std::vector<std::int32_t>{100, 102}));
}

TEST(Census, ShrunkListDropsOnlyTheZeroIds) {
  FakePlatform fake;
  script(fake);
  fake.listShrinksTo = 2;
  // The size query still promises three ids while the data read fills two, so the last slot keeps
  // its initial 0. The list function passes it on; it is the failed pid read in audioProcesses
  // that drops it.
  EXPECT_EQ(processObjectIDs(fake), (std::vector<AudioObjectID>{10, 11, 0}));
}

TEST(Census, StringFromAFailedReadIsReleasedOnce) {
  FakePlatform fake;
  script(fake);
  fake.failures[{11, kAudioProcessPropertyBundleID}] = -1;
  fake.failedStringReadHandsOutReference = true;
  const Snapshot s = currentSnapshot(fake);
  EXPECT_EQ(s.processes.at(1).bundleId, "");
  // One reference each for objects 10 and 12, plus the one that came with the failed read of
  // object 11.
  EXPECT_EQ(fake.stringsHandedOut, 3);
  EXPECT_EQ(fake.stringsReleased, 3);
  EXPECT_EQ(fake.badReleases, 0);
}

TEST(Census, UnsupportedSystemMakesNoPlatformCallAndAsksOnce) {
  FakePlatform fake;
  script(fake);
  fake.offers = false;
  for (int i = 0; i < 3; ++i) {
    const Snapshot s = currentSnapshot(fake);
    EXPECT_FALSE(s.supported);
    EXPECT_TRUE(s.processes.empty());
  }
  // currentSnapshot remembers nothing itself, so one question for three snapshots means the
  // platform object keeps the answer.
  EXPECT_EQ(fake.versionQuestions, 1);
  EXPECT_EQ(fake.calls, 1);  // the version question itself, nothing else
}

TEST(Census, SupportedSystemAsksVersionOnceAndRereadsEverythingEachTime) {
  FakePlatform fake;
  script(fake);
  EXPECT_EQ(currentSnapshot(fake).processes.size(), 3U);
  // Changes the script between snapshots: the second must show two processes, not a remembered
  // three.
  fake.objects.pop_back();
  EXPECT_EQ(currentSnapshot(fake).processes,
            (std::vector<AudioProcess>{kA, kB}));
  EXPECT_EQ(fake.versionQuestions, 1);
}

TEST(Census, TenThousandObjectsAllReported) {
  FakePlatform fake;
  // Spares the fake from logging the reads of ten thousand objects, which this test does not look
  // at.
  fake.recordReads = false;
  for (std::int32_t i = 0; i < 10000; ++i) {
    fake.objects.push_back({static_cast<AudioObjectID>(100 + i), i, "org.x",
                            static_cast<std::uint32_t>(i % 2)});
    // Pids run from 0 here, so this also shows that pid 0 is kept like the others.
    fake.paths[i] = "/bin/x";
  }
  const Snapshot s = currentSnapshot(fake);
  ASSERT_EQ(s.processes.size(), 10000U);
  for (std::int32_t i = 0; i < 10000; ++i) {
    ASSERT_EQ(s.processes[static_cast<std::size_t>(i)],
              (AudioProcess{i, "org.x", "/bin/x", i % 2 != 0}));
  }
  EXPECT_EQ(fake.liveStrings(), 0U);
}

// With no objects the size query succeeds with 0 bytes, which must not be confused with an
// unsupported system.
TEST(Census, EmptyListIsSupportedAndEmpty) {
  FakePlatform fake;
  const Snapshot s = currentSnapshot(fake);
  EXPECT_TRUE(s.supported);
  EXPECT_TRUE(s.processes.empty());
}

}  // namespace
}  // namespace census
