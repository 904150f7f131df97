/*
 * Compares JSON text with expected bytes in three ways. A table of snapshots is run through
 * appendJson and must match exactly, from an empty report to extreme pids and broken UTF-8. A
 * reused encoder is given a long snapshot and then a short one, to show that nothing is left over.
 * Last, a string of all 256 byte values checks that control characters are escaped wherever text
 * appears.
 */
#include "snapshot/json_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace census {
namespace {

struct LineCase {
  const char* name;
  Snapshot snapshot;
  std::string line;
};

// Backslashes in the raw strings are literal output, while the unescaped 0x7F needs an ordinary
// literal. The input's NUL is appended as a char, because a C string would end there. "a\xff" is
// split from "b" since the hex escape would otherwise take in the b.
std::vector<LineCase> lineCases() {
  return {
      {"unsupported", {false, {}}, R"({"supported":false,"processes":[]})"},
      {"supported_empty", {true, {}}, R"({"supported":true,"processes":[]})"},
      {"member_order_and_solidus",
       {true,
        {{412, "com.example.Recorder",
          "/Applications/Example.app/Contents/MacOS/Example", true},
         {7, "", "", false}}},
       R"({"supported":true,"processes":[)"
       R"({"pid":412,"bundleId":"com.example.Recorder",)"
       R"("path":"\/Applications\/Example.app\/Contents\/MacOS\/Example",)"
       R"("isRunningInput":true},)"
       R"({"pid":7,"bundleId":"","path":"","isRunningInput":false}]})"},
      {"negative_and_extreme_pids",
       {true,
        {{-1, "", "", false},
         {-2147483647 - 1, "", "", false},
         {2147483647, "", "", true},
         {0, "", "", false}}},
       R"({"supported":true,"processes":[)"
       R"({"pid":-1,"bundleId":"","path":"","isRunningInput":false},)"
       R"({"pid":-2147483648,"bundleId":"","path":"","isRunningInput":false},)"
       R"({"pid":2147483647,"bundleId":"","path":"","isRunningInput":true},)"
       R"({"pid":0,"bundleId":"","path":"","isRunningInput":false}]})"},
      {"quote_backslash_controls",
       {true,
        {{1, "a\"b\\c", std::string("\n\r\t\b\f\x01\x1f\x7f", 8) + '\0' + "z",
          false}}},
       R"({"supported":true,"processes":[{"pid":1,"bundleId":"a\"b\\c",)"
       R"("path":"\n\r\t\b\f\u0001\u001f)"
       "\x7f"
       R"(\u0000z","isRunningInput":false}]})"},
      {"raw_non_ascii",
       {true, {{5, "org.exämple.日本", "/Users/zoë/🎙", true}}},
       R"({"supported":true,"processes":[{"pid":5,"bundleId":"org.exämple.日本",)"
       R"("path":"\/Users\/zoë\/🎙","isRunningInput":true}]})"},
      {"ill_formed_utf8_written_as_replacement",
       {true,
        {{5,
          "a\xff"
          "b",
          "\xe2\x82", true}}},
       R"({"supported":true,"processes":[{"pid":5,"bundleId":"a�b",)"
       R"("path":"�","isRunningInput":true}]})"},
  };
}

TEST(JsonLine, EncodesEachSnapshotExactly) {
  for (const LineCase& c : lineCases()) {
    // A fresh string for each case, because appendJson adds to what is already there.
    std::string out;
    appendJson(c.snapshot, out);
    EXPECT_EQ(out, c.line) << c.name;
  }
}

TEST(JsonLine, EncoderAddsOneLineFeedAndKeepsNothingBetweenSnapshots) {
  JsonLineEncoder encoder;
  const Snapshot big{true, {{1, std::string(1000, 'x'), "/p", true}}};
  const Snapshot small{false, {}};
  // Read before the next encodeLine call, which ends the validity of the returned reference.
  EXPECT_EQ(encoder.encodeLine(big).back(), '\n');
  EXPECT_EQ(encoder.encodeLine(small),
            std::string(R"({"supported":false,"processes":[]})") + "\n");
}

TEST(JsonLine, NoByteBelowSpaceEverSurvives) {
  std::string every;
  // The counter is an int because a char could not reach 256 and the loop would not end.
  for (int c = 0; c < 256; ++c) every.push_back(static_cast<char>(c));
  std::string out;
  appendJson({true, {{1, every, every, false}}}, out);
  for (const char c : out) {
    // Without the cast, bytes from 0x80 up would compare as negative where char is signed.
    EXPECT_GE(static_cast<unsigned char>(c), 0x20) << "raw control in " << out;
  }
}

}  // namespace
}  // namespace census
