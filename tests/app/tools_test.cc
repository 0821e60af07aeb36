/*
 * Calls the server's tools through tools/call and compares whole replies byte for byte. Small
 * builders assemble the expected JSON, and table-driven tests hand raw params to Send and match
 * what comes back. Replies that carry the time go through CallMasked, which checks the timestamps
 * against the clock and the zone and puts a T in their place, so that the rest can still be
 * compared exactly. Each test has a server of its own, but the calls within a test share it, so a
 * case also runs after the effects of those before it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <limits>
#include <memory>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "app/quillmar_server.h"
#include "tests/app/app_test_util.h"

namespace quillmar {
namespace {

using ::quillmar::testing::ScopedTimeZone;
using ::quillmar::testing::Send;

// Builders for expected replies. Texts are given as they appear inside JSON
// string literals, escapes included.
std::string TextItem(std::string_view text) {
  return R"({"text":")" + std::string(text) + R"(","type":"text"})";
}

// The members are written in alphabetical order, so uri, the first argument, comes last. The
// comparison is by bytes and would fail on any other order.
std::string ResourceItem(std::string_view uri, std::string_view text, std::string_view mime_type) {
  return R"({"resource":{"mimeType":")" + std::string(mime_type) + R"(","text":")" +
         std::string(text) + R"(","uri":")" + std::string(uri) + R"("},"type":"resource"})";
}

// An error shows as isError after the content; a success leaves that member out rather than
// writing false. The id is fixed, so this fits replies to requests with the id "1".
std::string ToolReply(std::vector<std::string> items, bool is_error = false) {
  std::string reply = R"({"id":"1","result":{"content":[)";
  for (std::size_t i = 0; i < items.size(); ++i) reply += (i > 0 ? "," : "") + items[i];
  reply += is_error ? R"(],"isError":true})" : "]}";
  return reply + R"(,"jsonrpc":"2.0"})";
}

// A name that matches no tool comes back as a result with isError set, not as a JSON-RPC error.
std::string UnknownToolReply(std::string_view name) {
  return ToolReply({TextItem("Unknown tool: " + std::string(name))}, /*is_error=*/true);
}

const std::string kAnalysisResource =
    ResourceItem("quillmar://analysis/result", "Analysis Result", "application/json");

// The text is a printed map rather than JSON: the keys stand in alphabetical order, with a space
// and no comma between entries.
const std::string kValidationResource = ResourceItem(
    "quillmar://validation/result",
    "Validation Result: map[errors:[] score:85 suggestions:[Add example usage Include return "
    "value descriptions] valid:true warnings:[Missing parameter description for 'ctx']]",
    "application/json");

// The raw strings keep \n as a backslash and an n, which is how JSON carries a line break. The
// path goes in twice, near the top and after @module; an empty path leaves the blank before it in
// place.
std::string GeneratedDocumentation(std::string_view path) {
  const std::string p(path);
  return R"(/**\n * )" + p +
         R"(\n * \n * This module provides core functionality for the Quillmar system.\n * \n * @module )" +
         p + R"(\n * @version 1.0.0\n * @author Quillmar AI\n */)";
}

// One row of the dispatcher's table. A view is enough for params because the rows point it at
// string literals; expected owns its text because the builders return it by value.
struct ToolCallCase {
  std::string_view params;  // raw JSON; empty for a request without params
  std::string expected;
};

TEST(ToolDispatcherTest, AnswersEachCallWithItsExactReply) {
  const ToolCallCase cases[] = {
      {R"({"name":"quillmar/analyze","arguments":{"filePath":"src/main.go","content":"x","language":"go"}})",
       R"({"id":"1","result":{"content":[{"text":"✅ Analysis complete for src/main.go","type":"text"},{"resource":{"mimeType":"application/json","text":"Analysis Result","uri":"quillmar://analysis/result"},"type":"resource"}]},"jsonrpc":"2.0"})"},
      {R"({"name":"quillmar/analyze"})",
       ToolReply({TextItem("✅ Analysis complete for "), kAnalysisResource})},
      {R"({"name":"quillmar/analyze","arguments":null})",
       ToolReply({TextItem("✅ Analysis complete for "), kAnalysisResource})},
      {R"({"name":"quillmar/analyze","arguments":{"filePath":42}})",
       ToolReply({TextItem("✅ Analysis complete for "), kAnalysisResource})},
      {R"({"name":"quillmar/analyze","arguments":{"filePath":"%s %d %v %% <a&b>"}})",
       ToolReply({TextItem(R"(✅ Analysis complete for %s %d %v %% \u003ca\u0026b\u003e)"),
                  kAnalysisResource})},
      {R"({"Name":"quillmar/analyze","ARGUMENTS":{"filePath":"loose.go"}})",
       ToolReply({TextItem("✅ Analysis complete for loose.go"), kAnalysisResource})},
      {R"({"name":"quillmar/generate","arguments":{"filePath":"a","analysis":{},"style":"jsdoc"}})",
       ToolReply(
           {TextItem("📝 Documentation generated for a"),
            ResourceItem("quillmar://docs/generated", GeneratedDocumentation("a"), "text/plain")})},
      {R"({"name":"quillmar/generate","arguments":{"filePath":"%s"}})",
       ToolReply({TextItem("📝 Documentation generated for %s"),
                  ResourceItem("quillmar://docs/generated", GeneratedDocumentation("%s"),
                               "text/plain")})},
      {R"({"name":"quillmar/generate","arguments":{"filePath":["a"]}})",
       ToolReply(
           {TextItem("📝 Documentation generated for "),
            ResourceItem("quillmar://docs/generated", GeneratedDocumentation(""), "text/plain")})},
      {R"({"name":"quillmar/validate","arguments":{"filePath":"doc.md","documentation":"x","rules":["r"]}})",
       ToolReply(
           {TextItem("✅ Validation complete for doc.md (Score: 85/100)"), kValidationResource})},
      {R"({"name":"quillmar/validate","arguments":{"filePath":true}})",
       ToolReply({TextItem("✅ Validation complete for  (Score: 85/100)"), kValidationResource})},
      {R"({"name":"agents/restart"})", ToolReply({TextItem("🔄 Restarting all agents...")})},
      {R"({"name":"agents/restart","arguments":{"agentType":""}})",
       ToolReply({TextItem("🔄 Restarting all agents...")})},
      {R"({"name":"agents/restart","arguments":{"agentType":7}})",
       ToolReply({TextItem("🔄 Restarting all agents...")})},
      {R"({"name":"agents/restart","arguments":{"agentType":{"a":"b"}}})",
       ToolReply({TextItem("🔄 Restarting all agents...")})},
      {R"({"name":"agents/restart","arguments":{"agentType":"writing"}})",
       ToolReply({TextItem("🔄 Restarting writing agents...")})},
      {R"({"name":"safety/test"})",
       ToolReply({TextItem("🧪 Running safety test scenario: standard")})},
      {R"({"name":"safety/test","arguments":{"scenario":null}})",
       ToolReply({TextItem("🧪 Running safety test scenario: standard")})},
      {R"({"name":"safety/test","arguments":{"scenario":"fire-drill"}})",
       ToolReply({TextItem("🧪 Running safety test scenario: fire-drill")})},
      {R"({"name":"safety/emergency-stop"})",
       ToolReply({TextItem("🚨 EMERGENCY STOP ACTIVATED: ")})},
      {R"({"name":"safety/emergency-stop","arguments":{"reason":"line\nfeed \"quoted\""}})",
       ToolReply({TextItem(R"(🚨 EMERGENCY STOP ACTIVATED: line\nfeed \"quoted\")")})},
      {"", UnknownToolReply("")},
      {"null", UnknownToolReply("")},
      {"{}", UnknownToolReply("")},
      {R"({"name":null,"arguments":{"filePath":"a"}})", UnknownToolReply("")},
      {R"({"name":"Quillmar/Analyze"})", UnknownToolReply("Quillmar/Analyze")},
      {R"({"name":"quillmar/analyze "})", UnknownToolReply("quillmar/analyze ")},
      {R"({"name":"tools/call"})", UnknownToolReply("tools/call")},
      {R"({"name":"%s \u003c"})", UnknownToolReply(R"(%s \u003c)")},
  };
  auto server = NewQuillmarServer();
  for (const ToolCallCase& c : cases) {
    SCOPED_TRACE(c.params);
    EXPECT_EQ(Send(*server, "tools/call", c.params), c.expected);
  }
}

// Three shapes are refused with a JSON-RPC error: params that are not an object, a name that is
// not a string, and arguments that are not an object. Null is the exception in all three places,
// since the table above has it answered like an absent value.
TEST(ToolDispatcherTest, RejectsParamsThatDoNotDecodeAsAToolCall) {
  constexpr std::string_view kHead =
      R"({"id":"1","error":{"code":-32603,"message":"failed to parse tool call request: )";
  constexpr std::string_view kTail = R"("},"jsonrpc":"2.0"})";
  const std::string_view cases[] = {
      "[]",
      R"(["quillmar/analyze"])",
      R"("quillmar/analyze")",
      "5",
      "true",
      R"({"name":5})",
      R"({"name":{"x":1}})",
      R"({"name":"quillmar/analyze","arguments":"filePath"})",
      R"({"name":"quillmar/analyze","arguments":[{"filePath":"a"}]})",
  };
  auto server = NewQuillmarServer();
  for (std::string_view params : cases) {
    SCOPED_TRACE(params);
    const std::string reply = Send(*server, "tools/call", params);
    // The two ends are matched apart because the reader's own description stands between them and
    // its wording is left open.
    EXPECT_TRUE(reply.starts_with(kHead)) << reply;
    EXPECT_TRUE(reply.ends_with(kTail)) << reply;
    // Being longer than both ends together means at least one character of description, which the
    // two checks above do not ensure.
    EXPECT_GT(reply.size(), kHead.size() + kTail.size()) << "no reader description: " << reply;
  }
}

TEST(ToolDispatcherTest, KeepsServingAfterAnEmergencyStop) {
  auto server = NewQuillmarServer();
  EXPECT_EQ(
      Send(*server, "tools/call", R"({"name":"safety/emergency-stop","arguments":{"reason":"x"}})"),
      ToolReply({TextItem("🚨 EMERGENCY STOP ACTIVATED: x")}));
  // The stop must not carry over: the same server still gives this call its usual reply.
  EXPECT_EQ(Send(*server, "tools/call", R"({"name":"safety/test"})"),
            ToolReply({TextItem("🧪 Running safety test scenario: standard")}));
}

// Timestamped replies: every timestamp is replaced by "T" for the byte
// comparison and checked on its own against the clock and the zone.
const std::regex kTimestamp(R"((\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)(Z|([+-])(\d\d):(\d\d)))");

// A timestamp reduced to the instant it names, with its offset kept as text so that the zone can
// be checked on its own.
struct Timestamp {
  std::time_t utc_seconds;
  std::string offset;  // "Z" or "+hh:mm"
};

// Expects a match of kTimestamp: groups 1 to 6 are date and time, 7 is the whole zone, 8 to 10 are
// its sign, hours and minutes.
Timestamp ParseTimestamp(const std::smatch& m) {
  std::tm fields{};
  // tm counts years from 1900 and months from 0.
  fields.tm_year = std::stoi(m[1]) - 1900;
  fields.tm_mon = std::stoi(m[2]) - 1;
  fields.tm_mday = std::stoi(m[3]);
  fields.tm_hour = std::stoi(m[4]);
  fields.tm_min = std::stoi(m[5]);
  fields.tm_sec = std::stoi(m[6]);
  // timegm takes the fields as UTC whatever the zone in force; mktime would apply the zone under
  // test as well.
  std::time_t seconds = timegm(&fields);
  // With "Z" the groups 8 to 10 are empty, and stoi would throw on them.
  if (m[7] != "Z") {
    const int offset = std::stoi(m[9]) * 3600 + std::stoi(m[10]) * 60;
    // A zone ahead of UTC is taken back and one behind it moved on: "+05:30" subtracts 19800
    // seconds, "-05:00" adds 18000.
    seconds -= m[8] == "+" ? offset : -offset;
  }
  return {seconds, m[7]};
}

// Replaces every timestamp in `reply` by "T" and collects them in order.
std::string MaskTimestamps(const std::string& reply, std::vector<Timestamp>& timestamps) {
  std::string masked;
  // Marks where the text not yet copied begins. It jumps past each match, so the pieces between
  // timestamps are copied and the timestamps are not.
  auto rest = reply.cbegin();
  for (std::sregex_iterator it(reply.begin(), reply.end(), kTimestamp), end; it != end; ++it) {
    masked.append(rest, (*it)[0].first);
    masked += 'T';
    rest = (*it)[0].second;
    timestamps.push_back(ParseTimestamp(*it));
  }
  // The tail after the last match, or the whole reply if nothing matched.
  masked.append(rest, reply.cend());
  return masked;
}

// tz is in POSIX form, whose sign runs opposite to a timestamp's: "EST5" lies five hours behind
// UTC and is written "-05:00".
struct ZoneCase {
  const char* name;
  const char* tz;
  const char* offset;
};

class TimestampedToolTest : public ::testing::TestWithParam<ZoneCase> {
 protected:
  // Calls a tool and checks that its timestamps lie the given minutes before
  // the moment of the call, in the zone under test.
  std::string CallMasked(std::string_view params, const std::vector<int>& minutes_before) {
    // server_ was built before this point, so a server that fixed its zone at construction would
    // fail the offset check below.
    ScopedTimeZone zone(GetParam().tz);
    // The tools read this clock; time() may lag it by a tick at a second's
    // turn.
    using std::chrono::system_clock;
    auto now = [] { return system_clock::to_time_t(system_clock::now()); };
    // The two readings bracket the call, so the check holds however long the call takes.
    const std::time_t before = now();
    const std::string reply = Send(*server_, "tools/call", params);
    const std::time_t after = now();
    std::vector<Timestamp> timestamps;
    std::string masked = MaskTimestamps(reply, timestamps);
    // ASSERT needs a function that returns void, so a wrong count does not stop here, and the loop
    // is bounded by both sizes.
    EXPECT_EQ(timestamps.size(), minutes_before.size()) << reply;
    for (std::size_t i = 0; i < timestamps.size() && i < minutes_before.size(); ++i) {
      SCOPED_TRACE(i);
      // Brings the stamp forward to the call: with 5 minutes before, 11:55:00 becomes 12:00:00,
      // which must lie between the two readings.
      const std::time_t moment = timestamps[i].utc_seconds + minutes_before[i] * 60;
      EXPECT_GE(moment, before);
      EXPECT_LE(moment, after);
      EXPECT_EQ(timestamps[i].offset, GetParam().offset);
    }
    return masked;
  }

  std::unique_ptr<mcp::Server> server_ = NewQuillmarServer();
};

TEST_P(TimestampedToolTest, AgentStatusListsAllFourAgentsWhateverTheFilter) {
  const std::string expected = ToolReply({
      TextItem("📊 Agent Status: 4 agents running"),
      ResourceItem("quillmar://agents/status",
                   "Agent Status: [map[currentTask:Analyzing project structure "
                   "id:analysis-agent-1 lastActivity:T status:active tasksCompleted:42 "
                   "type:analysis] map[currentTask: id:writing-agent-1 lastActivity:T status:idle "
                   "tasksCompleted:28 type:writing] map[currentTask:Reviewing generated "
                   "documentation id:review-agent-1 lastActivity:T status:active "
                   "tasksCompleted:15 type:review] map[currentTask: id:integration-agent-1 "
                   "lastActivity:T status:idle tasksCompleted:8 type:integration]]",
                   "application/json"),
  });
  for (std::string_view params :
       {R"({"name":"agents/status"})",
        R"({"name":"agents/status","arguments":{"agentType":"review"}})"}) {
    SCOPED_TRACE(params);
    // The minutes follow the order of the agents in the reply: analysis 0, writing 5, review 1,
    // integration 10.
    EXPECT_EQ(CallMasked(params, {0, 5, 1, 10}), expected);
  }
}

TEST_P(TimestampedToolTest, SafetyMetricsIgnoreTheTimeRange) {
  const std::string expected = ToolReply({
      TextItem("🛡️ Safety System: All systems operational"),
      ResourceItem("quillmar://safety/metrics",
                   "Safety Metrics: map[avgResponseTime:25ms checksToday:156 confidence:0.95 "
                   "errors:[] lastCheck:T systemSafe:true warnings:[High CPU usage detected]]",
                   "application/json"),
  });
  for (std::string_view params : {R"({"name":"safety/metrics"})",
                                  R"({"name":"safety/metrics","arguments":{"timeRange":"7d"}})"}) {
    SCOPED_TRACE(params);
    // lastCheck is the one timestamp in this reply and carries the moment of the call.
    EXPECT_EQ(CallMasked(params, {0}), expected);
  }
}

// The names become part of the test names, where googletest takes letters, digits and underscores,
// so "+05:30" could not stand there itself. Between them the zones reach both signs and the "Z"
// branch of ParseTimestamp.
INSTANTIATE_TEST_SUITE_P(Zones, TimestampedToolTest,
                         ::testing::Values(ZoneCase{"utc", "UTC0", "Z"},
                                           ZoneCase{"ahead_by_5_30", "IST-5:30", "+05:30"},
                                           ZoneCase{"behind_by_5", "EST5", "-05:00"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quillmar
