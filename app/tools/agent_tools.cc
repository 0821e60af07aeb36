/*
 * Answers the agent and safety tools with sample data built in memory. The two status handlers
 * return a short text item plus a resource item holding the formatted data, while the restart,
 * test and stop handlers put one argument into a sentence and send it through TextReply. The
 * handlers keep no state between calls and ignore their context, so replies differ only by
 * arguments and by the clock and time zone behind the timestamps.
 */
#include "app/tools/agent_tools.h"

#include <chrono>
#include <cstdint>
#include <string>

#include "app/tools/timestamp.h"
#include "quillmar/mcp/protocol/format.h"

namespace quillmar {
namespace {

// Reads the clock itself, so each agent entry gets a moment of its own.
std::string MinutesAgo(int minutes) {
  // The subtraction is done on the time point before formatting, so the date rolls back correctly:
  // 10 minutes before 00:05 is 23:55 of the previous day.
  return LocalTimestamp(std::chrono::system_clock::now() - std::chrono::minutes(minutes));
}

// `idle_minutes` is an age, not a time: it is turned into a timestamp when the entry is built, so
// 0 means active right now.
mcp::Value AgentEntry(std::string_view id, std::string_view type, std::string_view status,
                      std::string_view current_task, std::int64_t tasks_completed,
                      int idle_minutes) {
  return mcp::Value::Map{
      {"id", id},
      {"type", type},
      {"status", status},
      {"currentTask", current_task},
      {"tasksCompleted", tasks_completed},
      {"lastActivity", MinutesAgo(idle_minutes)},
  };
}

mcp::Value::List Agents() {
  mcp::Value::List agents;
  // Matches the four entries below, so the list does not reallocate while it is filled; adjust it
  // when adding an agent.
  agents.reserve(4);
  agents.push_back(
      AgentEntry("analysis-agent-1", "analysis", "active", "Analyzing project structure", 42, 0));
  // An idle agent has an empty task, so the currentTask key is present in every entry.
  agents.push_back(AgentEntry("writing-agent-1", "writing", "idle", "", 28, 5));
  agents.push_back(
      AgentEntry("review-agent-1", "review", "active", "Reviewing generated documentation", 15, 1));
  agents.push_back(AgentEntry("integration-agent-1", "integration", "idle", "", 8, 10));
  return agents;
}

// Built anew for each call because lastCheck reads the clock; a shared static copy would freeze
// that moment.
mcp::Value SafetyMetrics() {
  return mcp::Value::Map{
      {"systemSafe", true},
      {"confidence", 0.95},
      {"warnings", mcp::Value::List{"High CPU usage detected"}},
      {"errors", mcp::Value::List{}},
      {"lastCheck", LocalTimestamp(std::chrono::system_clock::now())},
      {"checksToday", 156},
      {"avgResponseTime", "25ms"},
  };
}

mcp::CallToolResponse TextReply(std::string_view text) {
  return mcp::CallToolResponse{mcp::MakeList(mcp::TextContent(text))};
}

}  // namespace

mcp::Result<mcp::CallToolResponse> handleAgentStatusTool(mcp::Context&, const mcp::Value::Map&) {
  // The count and the resource text come from this one list, so they agree within a reply. The
  // count is the length of the list, idle agents included: two active and two idle give 4.
  const mcp::Value agents = Agents();
  return mcp::CallToolResponse{mcp::MakeList(
      mcp::TextContent(mcp::Format("📊 Agent Status: %d agents running", agents.as_list().size())),
      mcp::ResourceContentItem("quillmar://agents/status", mcp::Format("Agent Status: %+v", agents),
                               "application/json"))};
}

mcp::Result<mcp::CallToolResponse> handleAgentRestartTool(mcp::Context&,
                                                          const mcp::Value::Map& arguments) {
  return TextReply(
      mcp::Format("🔄 Restarting %s agents...", StringArgumentOr(arguments, "agentType", "all")));
}

mcp::Result<mcp::CallToolResponse> handleSafetyMetricsTool(mcp::Context&, const mcp::Value::Map&) {
  return mcp::CallToolResponse{
      mcp::MakeList(mcp::TextContent("🛡️ Safety System: All systems operational"),
                    mcp::ResourceContentItem("quillmar://safety/metrics",
                                             mcp::Format("Safety Metrics: %+v", SafetyMetrics()),
                                             "application/json"))};
}

mcp::Result<mcp::CallToolResponse> handleSafetyTestTool(mcp::Context&,
                                                        const mcp::Value::Map& arguments) {
  return TextReply(mcp::Format("🧪 Running safety test scenario: %s",
                               StringArgumentOr(arguments, "scenario", "standard")));
}

mcp::Result<mcp::CallToolResponse> handleEmergencyStopTool(mcp::Context&,
                                                           const mcp::Value::Map& arguments) {
  // Unlike the restart and test handlers, this one names no default text for its argument.
  return TextReply(
      mcp::Format("🚨 EMERGENCY STOP ACTIVATED: %s", StringArgument(arguments, "reason")));
}

}  // namespace quillmar
