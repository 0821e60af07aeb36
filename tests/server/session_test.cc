// Sessions in the standard dialect, driven through Server::Answer with a sink
// that records what the server sends each client: notifications reach their
// own session only, server requests complete or time out, cancellation
// reaches the running handler, blocking tools run on the pool, list changes
// are announced once per burst, and capabilities follow what is registered.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quillmar/mcp/server/server.h"

namespace mcp {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The upper bound on waiting for something that should happen. The waits wake as soon as their
// condition holds, so the full five seconds are spent when a test is failing.
constexpr auto kPatience = 5s;

// What the server sent one client, and the answers that came later.
class RecordingSink : public SessionSink {
 public:
  // Messages can come from threads other than the test's, such as the pool's, so the list changes
  // under the lock and waiters are woken.
  bool Send(std::string message) override {
    std::lock_guard lock(mu_);
    sent_.push_back(std::move(message));
    changed_.notify_all();
    return true;
  }

  // Returns a copy made under the lock, so a test can look through it while the server goes on
  // sending.
  std::vector<std::string> sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }

  // The first message sent at or after `index`, waited for.
  std::optional<std::string> WaitForMessage(std::size_t index) {
    // Nothing is removed from sent_, so the index counts from the first message of the session: 0
    // waits until one message is there, 1 until there are two.
    std::unique_lock lock(mu_);
    if (!changed_.wait_for(lock, kPatience, [&] { return sent_.size() > index; })) {
      return std::nullopt;
    }
    return sent_[index];
  }

  // The callback keeps a bare pointer to this sink, so the sink must still be alive whenever the
  // server delivers a late answer.
  AnswerLater Later() {
    return [this](Answered answered) {
      std::lock_guard lock(mu_);
      late_.push_back(std::move(answered));
      changed_.notify_all();
    };
  }

  // Takes the oldest late answer out of the list, so repeated calls walk through the answers in
  // order of arrival. Empty when none comes within kPatience.
  std::optional<Answered> WaitForLateAnswer() {
    std::unique_lock lock(mu_);
    if (!changed_.wait_for(lock, kPatience, [&] { return !late_.empty(); })) return std::nullopt;
    Answered answered = std::move(late_.front());
    late_.erase(late_.begin());
    return answered;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> sent_;
  std::vector<Answered> late_;
};

// The sink is declared before the session because members are built in that order, and OpenSession
// needs a finished sink. They are destroyed in reverse, so the session pointer goes first.
struct Client {
  explicit Client(Server& server) : session(server.OpenSession(sink, TransportKind::kWebSocket)) {}
  // Closes the session while the sink still exists. A test that has closed it already, as
  // ClosingFailsTheRequestsItWaitsFor does, closes it a second time here.
  ~Client() { session->Close(); }

  RecordingSink sink;
  std::shared_ptr<Session> session;
};

// An empty optional means the answer will come later through the sink's callback. An Answered
// whose reply is empty means the message is dealt with and nothing goes back, as for a
// notification or a client's response.
std::optional<Answered> Send(Server& server, Client& client, const std::string& message) {
  return server.Answer(*client.session, {}, message, client.sink.Later());
}

// The id is pasted in as raw JSON: "2" makes a number, while a string id has to bring its own
// quotes, as in "\"r\"". The extra text lands inside params after the name, so it must begin with
// a comma.
std::string Call(const std::string& id, const std::string& tool, const std::string& extra = "") {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"tools/call","params":{"name":")" + tool +
         "\"" + extra + "}}";
}

// The false says that the tool did not fail. TheObserverHearsWhatEachAnswerWas passes true there
// and is told "tool_error".
Result<CallToolResponse> Text(std::string_view text) {
  return CallToolResponse{MakeList(TextContent(text)), false};
}

std::unique_ptr<Server> StandardServer() { return NewServer({"s", "1"}, Dialect::kStandard); }

TEST(SessionTest, ProgressAndLogsGoToTheirOwnSessionOnly) {
  auto server = StandardServer();
  // The handler finishes without suspending or blocking, so its answer is the return value of Send
  // and its notifications are in the sink by then.
  server->AddTool({"work", "", nullptr}, [](Context& ctx, const Value::Map&) {
    ctx.Progress(1, 2, "half");
    ctx.Log(LoggingLevel::kDebug, "work", "detail");
    ctx.Log(LoggingLevel::kWarning, "work", "careful");
    return Text("done");
  });
  Client asking(*server);
  Client other(*server);
  Send(*server, asking,
       R"({"jsonrpc":"2.0","id":1,"method":"logging/setLevel",)"
       R"("params":{"level":"info"}})");
  // The other session asks for more than the calling one. If logs went out by level alone it would
  // receive both lines, so its empty sink shows that they follow the session of the call.
  Send(*server, other,
       R"({"jsonrpc":"2.0","id":1,"method":"logging/setLevel",)"
       R"("params":{"level":"debug"}})");
  std::optional<Answered> answered =
      Send(*server, asking, Call("2", "work", R"(,"_meta":{"progressToken":7})"));
  ASSERT_TRUE(answered && answered->reply);
  EXPECT_THAT(*answered->reply, HasSubstr(R"("text":"done")"));
  EXPECT_EQ(answered->tool, "work");
  // The debug line is below this session's "info" and is left out. The progress token comes back
  // as the number 7 that the call carried.
  EXPECT_THAT(asking.sink.sent(),
              ElementsAre(R"({"jsonrpc":"2.0","method":"notifications/progress","params":)"
                          R"({"message":"half","progress":1,"progressToken":7,"total":2}})",
                          R"({"jsonrpc":"2.0","method":"notifications/message","params":)"
                          R"({"data":"careful","level":"warning","logger":"work"}})"));
  EXPECT_THAT(other.sink.sent(), IsEmpty());

  // Without a token there is no progress to report.
  Send(*server, asking, Call("3", "work"));
  // Two messages from the first call and the warning from this one make three.
  EXPECT_EQ(asking.sink.sent().size(), 3u);
}

// Suspends at the request until the client responds, the timeout passes or the session closes. A
// failure is handed back as the tool's own, which the client sees as a result with isError and not
// as a protocol error.
Task<Result<CallToolResponse>> AskForRoots(Context& ctx, std::chrono::milliseconds timeout) {
  Result<Value> roots = co_await ctx.Request("roots/list", Value(), timeout);
  if (!roots.ok()) co_return roots.failure();
  co_return Text(Format("roots: %v", *roots));
}

TEST(SessionTest, AClientsResponseCompletesTheServersRequestAndSilenceTimesItOut) {
  auto server = StandardServer();
  server->AddTool({"roots", "", nullptr},
                  [](Context& ctx, const Value::Map&) { return AskForRoots(ctx, 5s); });
  server->AddTool({"impatient", "", nullptr},
                  [](Context& ctx, const Value::Map&) { return AskForRoots(ctx, 20ms); });
  Client client(*server);
  // The handler is suspended waiting for the client, so there is no answer yet.
  EXPECT_FALSE(Send(*server, client, Call("\"r\"", "roots")));
  std::optional<std::string> request = client.sink.WaitForMessage(0);
  ASSERT_TRUE(request);
  // The server numbers its own requests from 1, apart from the ids the client chose: the call that
  // caused this one has the id "r".
  EXPECT_EQ(*request, R"({"id":1,"jsonrpc":"2.0","method":"roots/list"})");

  // The response is matched to the waiting request by its id 1. It gets no reply itself; the
  // tool's answer arrives through the sink, under the id "r" of the call.
  std::optional<Answered> response =
      Send(*server, client, R"({"jsonrpc":"2.0","id":1,"result":{"roots":[]}})");
  ASSERT_TRUE(response);
  EXPECT_FALSE(response->reply);
  std::optional<Answered> late = client.sink.WaitForLateAnswer();
  ASSERT_TRUE(late && late->reply);
  EXPECT_EQ(*late->reply, R"({"jsonrpc":"2.0","id":"r","result":{"content":[{"text":)"
                          R"("roots: map[roots:[]]","type":"text"}]}})");
  EXPECT_EQ(late->tool, "roots");

  // Nobody answers this request, so it ends after 20 ms. It was the session's second, hence the id
  // 2 in the belated response below.
  EXPECT_FALSE(Send(*server, client, Call("2", "impatient")));
  late = client.sink.WaitForLateAnswer();
  ASSERT_TRUE(late && late->reply);
  EXPECT_THAT(*late->reply, HasSubstr("the client did not answer in time"));
  EXPECT_THAT(*late->reply, HasSubstr(R"("isError":true)"));
  EXPECT_EQ(late->error_type, "tool_error");
  // The answer that comes after the deadline completes nothing.
  EXPECT_FALSE(Send(*server, client, R"({"jsonrpc":"2.0","id":2,"result":{}})")->reply);
}

// The typed requests to the client: what each sends, how the client's
// answer reads, and a mode the client did not offer refused without asking.
TEST(SessionTest, TypedClientRequestsSendTheirParamsAndReadTheAnswers) {
  auto server = StandardServer();
  // Wraps a coroutine that yields a string as a tool, so each tool below holds just its request
  // and how the answer reads. The handler copies ask, since the parameter is gone by the time the
  // tool runs.
  auto add = [&server](std::string name, auto ask) {
    server->AddTool({std::move(name), "", nullptr},
                    [ask](Context& ctx, const Value::Map&) -> Task<Result<CallToolResponse>> {
                      Result<std::string> text = co_await ask(ctx);
                      if (!text.ok()) co_return text.failure();
                      co_return Text(*text);
                    });
  };
  add("sample", [](Context& ctx) -> Task<Result<std::string>> {
    CreateMessageRequest request;
    request.Messages.push_back({"user", TextContent("hi")});
    request.MaxTokens = 10;
    request.SystemPrompt = "be brief";
    Result<CreateMessageResult> made = co_await ctx.CreateMessage(std::move(request), 5s);
    if (!made.ok()) co_return made.failure();
    // %v prints an object as map[...] with its keys in order, so the content reads "map[text:yo
    // type:text]".
    co_return Format("%s %v %s %s", made->Message.Role, made->Message.Content, made->Model,
                     made->StopReason);
  });
  add("form", [](Context& ctx) -> Task<Result<std::string>> {
    Value schema = Value::Map{{"type", "object"}};
    Result<ElicitResult> filled = co_await ctx.Elicit("name?", std::move(schema), 5s);
    if (!filled.ok()) co_return filled.failure();
    co_return Format("%s %v", filled->Action, filled->Content);
  });
  add("url", [](Context& ctx) -> Task<Result<std::string>> {
    Result<ElicitResult> visited = co_await ctx.ElicitUrl("sign in", "https://x/", "e1", 5s);
    if (!visited.ok()) co_return visited.failure();
    co_return visited->Action;
  });
  add("roots", [](Context& ctx) -> Task<Result<std::string>> {
    Result<std::vector<Root>> roots = co_await ctx.ListRoots(5s);
    if (!roots.ok()) co_return roots.failure();
    // front() needs at least one root, which the answer in the table below provides.
    co_return Format("%d %s %s", roots->size(), roots->front().URI, roots->front().Name);
  });
  add("ping", [](Context& ctx) -> Task<Result<std::string>> {
    Result<void> answered = co_await ctx.Ping(5s);
    if (!answered.ok()) co_return answered.failure();
    co_return std::string("pong");
  });
  Client client(*server);
  // The client offers elicitation in form mode and leaves out url, which is what the refusal at
  // the end of the test rests on. The reply is returned by Send, so the sink is still empty when
  // the cases start.
  Send(*server, client,
       R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25",)"
       R"("capabilities":{"sampling":{},"elicitation":{"form":{}},"roots":{}}}})");
  struct Case {
    const char* tool;
    std::string request;  // what the client is sent
    std::string answer;   // the client's result
    std::string text;     // the tool's reply
  };
  std::size_t sent = 0;
  // Serves as the id of the tool call and also of the server's request. The two agree because both
  // count from 1 and each case causes exactly one request; a tool that asked twice would put them
  // out of step.
  int id = 0;
  for (const Case& c : {
           Case{"sample",
                R"({"id":1,"jsonrpc":"2.0","method":"sampling/createMessage","params":{"messages":)"
                R"([{"role":"user","content":{"text":"hi","type":"text"}}],"maxTokens":10,)"
                R"("systemPrompt":"be brief"}})",
                R"({"role":"assistant","content":{"type":"text","text":"yo"},"model":"m",)"
                R"("stopReason":"endTurn"})",
                "assistant map[text:yo type:text] m endTurn"},
           Case{"form",
                R"({"id":2,"jsonrpc":"2.0","method":"elicitation/create","params":)"
                R"({"message":"name?","mode":"form","requestedSchema":{"type":"object"}}})",
                R"({"action":"accept","content":{"name":"Ada"}})", "accept map[name:Ada]"},
           Case{"roots", R"({"id":3,"jsonrpc":"2.0","method":"roots/list"})",
                R"({"roots":[{"uri":"file:///src","name":"src"}]})", "1 file:///src src"},
           Case{"ping", R"({"id":4,"jsonrpc":"2.0","method":"ping"})", "{}", "pong"},
       }) {
    EXPECT_FALSE(Send(*server, client, Call(std::to_string(++id), c.tool))) << c.tool;
    // sent is the index of the message this case causes, as the earlier cases have left one each.
    std::optional<std::string> request = client.sink.WaitForMessage(sent++);
    ASSERT_TRUE(request) << c.tool;
    EXPECT_EQ(*request, c.request);
    Send(*server, client,
         R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":)" + c.answer + "}");
    std::optional<Answered> late = client.sink.WaitForLateAnswer();
    ASSERT_TRUE(late && late->reply) << c.tool;
    // The closing quote is part of the match, so a reply that merely begins with the expected text
    // fails.
    EXPECT_THAT(*late->reply, HasSubstr(R"("text":")" + c.text + "\"")) << c.tool;
  }
  // The refusal comes before anything is sent, so the handler does not wait and Send returns the
  // answer at once. The count below confirms that the client was not asked.
  std::optional<Answered> refused = Send(*server, client, Call("9", "url"));
  ASSERT_TRUE(refused && refused->reply);
  EXPECT_THAT(*refused->reply, HasSubstr("the client does not offer elicitation url"));
  EXPECT_EQ(client.sink.sent().size(), sent);
}

TEST(SessionTest, ClosingFailsTheRequestsItWaitsFor) {
  auto server = StandardServer();
  server->AddTool({"roots", "", nullptr},
                  [](Context& ctx, const Value::Map&) { return AskForRoots(ctx, 5s); });
  Client client(*server);
  EXPECT_FALSE(Send(*server, client, Call("1", "roots")));
  // Waits until the request has gone out, so that Close finds it pending.
  ASSERT_TRUE(client.sink.WaitForMessage(0));
  // Close ends the wait at once. Without that the request would run to its own 5 s timeout and be
  // reported as a tool error instead of "cancelled".
  client.session->Close();
  std::optional<Answered> late = client.sink.WaitForLateAnswer();
  ASSERT_TRUE(late);
  EXPECT_FALSE(late->reply);  // a cancelled request is not answered
  EXPECT_EQ(late->error_type, "cancelled");
}

TEST(SessionTest, CancellationReachesTheRunningHandler) {
  auto server = StandardServer();
  // Atomic because the handler sets it on a pool thread while the test polls it.
  std::atomic<bool> running = false;
  server->AddTool(
      {"wait", "", nullptr},
      [&running](Context& ctx, const Value::Map&) -> Result<CallToolResponse> {
        running = true;
        // The handler has to poll for cancellation itself. The deadline lets it return if the
        // cancellation does not arrive, so the test fails instead of hanging.
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (!ctx.cancelled() && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(1ms);
        }
        return Text(ctx.cancelled() ? "cancelled" : "gave up");
      },
      Execution::kBlocking);
  Client client(*server);
  EXPECT_FALSE(Send(*server, client, Call("\"w\"", "wait")));
  while (!running) std::this_thread::sleep_for(1ms);
  // Sent once running is set, so it meets a handler already in its loop and not a call still
  // queued. The requestId has to be the string "w", the id of the call.
  EXPECT_FALSE(Send(*server, client,
                    R"({"jsonrpc":"2.0","method":"notifications/cancelled",)"
                    R"("params":{"requestId":"w","reason":"enough"}})")
                   ->reply);
  // The handler still returns a text, but a cancelled call sends no reply, so the text is dropped
  // and the error type tells what happened.
  std::optional<Answered> late = client.sink.WaitForLateAnswer();
  ASSERT_TRUE(late);
  EXPECT_FALSE(late->reply);
  EXPECT_EQ(late->error_type, "cancelled");
}

// Holds blocking handlers until released, at the latest when it goes.
class Gate {
 public:
  ~Gate() { Open(); }
  void Open() {
    {
      // The flag changes under the lock, so a waiter cannot check it, miss the notification and
      // then go to sleep.
      std::lock_guard lock(mu_);
      open_ = true;
    }
    opened_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    // The result is ignored: after kPatience the handler goes on even if the gate was not opened.
    opened_.wait_for(lock, kPatience, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable opened_;
  bool open_ = false;
};

TEST(SessionTest, BlockingToolsRunOffTheCallingThreadAndAFullPoolAnswersAnError) {
  auto server = StandardServer();
  Gate gate;
  std::atomic<std::size_t> off_thread = 0;
  const std::thread::id caller = std::this_thread::get_id();
  server->AddTool(
      {"block", "", nullptr},
      [&](Context&, const Value::Map&) -> Result<CallToolResponse> {
        if (std::this_thread::get_id() != caller) ++off_thread;
        gate.Wait();
        return Text("ok");
      },
      Execution::kBlocking);
  Client client(*server);
  // The queue is full once it holds its bound besides what the threads took.
  std::size_t accepted = 0;
  std::optional<Answered> refused;
  // The threads and the queue together hold at most kBlockingThreads + kBlockingQueueBound calls,
  // and the loop may send one more, which must be refused. With 2 threads and a bound of 4, the
  // seventh call at the latest. If none is refused the loop still ends, and the assertion below
  // fails.
  while (accepted <= kBlockingThreads + kBlockingQueueBound) {
    refused = Send(*server, client, Call(std::to_string(accepted), "block"));
    if (refused) break;
    ++accepted;
  }
  ASSERT_TRUE(refused && refused->reply);
  // The refusal can come early, when the queue fills before the threads have taken anything from
  // it, so the bound of the queue is the least that can be relied on.
  EXPECT_GE(accepted, kBlockingQueueBound);
  EXPECT_THAT(*refused->reply, HasSubstr("busy with blocking work"));
  // Opened after the refusal, since handlers that finished earlier would keep making room in the
  // queue.
  gate.Open();
  for (std::size_t i = 0; i < accepted; ++i) {
    std::optional<Answered> late = client.sink.WaitForLateAnswer();
    ASSERT_TRUE(late && late->reply) << i;
    EXPECT_THAT(*late->reply, HasSubstr(R"("text":"ok")"));
  }
  // Equal counts show that each accepted call ran away from the calling thread and that the
  // refused one did not run there.
  EXPECT_EQ(off_thread, accepted);
}

TEST(SessionTest, ListChangesReachInitializedSessionsOncePerBurst) {
  auto server = StandardServer();
  Client initialized(*server);
  Client fresh(*server);
  // The fresh client does not send this, so it is told nothing about the changes below.
  Send(*server, initialized, R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  for (const char* name : {"a", "b", "c"}) {
    server->AddTool({name, "", nullptr}, [](Context&, const Value::Map&) { return Text(""); });
  }
  // With the three additions this makes four changes in quick succession, which are gathered into
  // one notification. It names no tool, so the client has to list them again.
  server->RemoveTool("b");
  std::optional<std::string> changed = initialized.sink.WaitForMessage(0);
  ASSERT_TRUE(changed);
  EXPECT_EQ(*changed, R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})");
  std::this_thread::sleep_for(150ms);  // past the gathering delay: no second one
  EXPECT_EQ(initialized.sink.sent().size(), 1u);
  EXPECT_THAT(fresh.sink.sent(), IsEmpty());
}

TEST(SessionTest, CapabilitiesFollowWhatIsRegistered) {
  auto server = StandardServer();
  Client client(*server);
  const std::string initialize =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})";
  // The brace right after "logging":{} closes the capabilities, so this match also shows that
  // neither tools nor prompts are announced.
  EXPECT_THAT(*Send(*server, client, initialize)->reply,
              HasSubstr(R"("capabilities":{"logging":{}},)"));
  EXPECT_EQ(client.session->protocolVersion(), "2025-06-18");
  server->AddTool({"t", "", nullptr}, [](Context&, const Value::Map&) { return Text(""); });
  server->RegisterPrompt({"p", "", {}, {}, nullptr});
  // The same session may initialize again, and the capabilities are worked out from what is
  // registered at that moment.
  EXPECT_THAT(*Send(*server, client, initialize)->reply,
              HasSubstr(R"("capabilities":{"logging":{},"prompts":{"listChanged":true},)"
                        R"("tools":{"listChanged":true}},)"));
}

// Updates reach the initialized sessions subscribed to the URI, until they
// unsubscribe; a URI that is no resource cannot be subscribed to, and a
// session's subscriptions are bounded.
TEST(SessionTest, ResourceUpdatesReachTheSessionsSubscribedToThem) {
  auto server = StandardServer();
  server->RegisterResource({"r://a", "a", "", "", {}});
  // The template has no handler, which is enough here: subscribing asks whether a URI matches and
  // does not read it.
  server->AddResourceTemplate({"r://t/{id}", "t", "", ""}, nullptr);
  Client subscribed(*server);
  Client other(*server);
  const std::string initialized = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";
  Send(*server, subscribed, initialized);
  Send(*server, other, initialized);
  // The method is a parameter so that the same helper sends "unsubscribe" as well.
  auto subscribe = [&](Client& client, const std::string& method, const std::string& uri) {
    return *Send(*server, client,
                 R"({"jsonrpc":"2.0","id":1,"method":"resources/)" + method +
                     R"(","params":{"uri":")" + uri + R"("}})")
                ->reply;
  };
  EXPECT_EQ(subscribe(subscribed, "subscribe", "r://a"), R"({"jsonrpc":"2.0","id":1,"result":{}})");
  EXPECT_EQ(subscribe(subscribed, "subscribe", "r://t/7"),
            R"({"jsonrpc":"2.0","id":1,"result":{}})");
  EXPECT_THAT(subscribe(other, "subscribe", "r://nope"), HasSubstr(R"("code":-32002)"));
  server->NotifyResourceUpdated("r://a");
  server->NotifyResourceUpdated("r://t/7");
  // Nobody subscribed to this URI. A subscription covers the one URI it named, not the others of
  // its template.
  server->NotifyResourceUpdated("r://t/8");
  subscribe(subscribed, "unsubscribe", "r://a");
  server->NotifyResourceUpdated("r://a");
  const std::string updated =
      R"({"jsonrpc":"2.0","method":"notifications/resources/updated","params":{"uri":")";
  EXPECT_THAT(subscribed.sink.sent(),
              ElementsAre(updated + R"(r://a"}})", updated + R"(r://t/7"}})"));
  EXPECT_THAT(other.sink.sent(), IsEmpty());
  for (std::size_t i = 0; i < kMaxSubscriptions; ++i) {
    subscribe(other, "subscribe", "r://t/" + std::to_string(i));
  }
  EXPECT_THAT(subscribe(other, "subscribe", "r://a"), HasSubstr(R"("code":-32603)"));
  // Repeating a subscription the session already holds adds nothing, so it succeeds even at the
  // bound.
  EXPECT_EQ(subscribe(other, "subscribe", "r://t/0"), R"({"jsonrpc":"2.0","id":1,"result":{}})");
}

TEST(SessionTest, ResourceTemplatesAreListedAndReadForTheUrisTheyMatch) {
  auto server = StandardServer();
  server->AddResourceTemplate(
      {"logs://{day}/summary", "Daily log", "", "text/plain"},
      [](Context&, std::string_view uri) -> Result<GetResourceResponse> {
        // The handler is given the URI that was asked for, not the template, and returns it with
        // the contents.
        return GetResourceResponse{{{std::string(uri), "text/plain", "quiet day", ""}}};
      });
  Client client(*server);
  const auto read = [&](const std::string& uri) {
    return *Send(*server, client,
                 R"({"jsonrpc":"2.0","id":1,"method":"resources/read","params":{"uri":")" + uri +
                     R"("}})")
                ->reply;
  };
  EXPECT_EQ(
      *Send(*server, client, R"({"jsonrpc":"2.0","id":1,"method":"resources/templates/list"})")
           ->reply,
      R"({"jsonrpc":"2.0","id":1,"result":{"resourceTemplates":[{"uriTemplate":)"
      R"("logs://{day}/summary","name":"Daily log","description":"","mimeType":)"
      R"("text/plain"}]}})");
  EXPECT_THAT(read("logs://monday/summary"), HasSubstr(R"("text":"quiet day")"));
  // {day} stands for one segment that is not empty and has no slash, and the rest of the template
  // must be there too. These break the three conditions in turn.
  for (const char* unmatched : {"logs:///summary", "logs://a/b/summary", "logs://monday"}) {
    EXPECT_THAT(read(unmatched), HasSubstr(R"("code":-32002)")) << unmatched;
  }
  // Removal goes by the text of the template. A URI that matched it is afterwards as unknown as
  // the ones above.
  EXPECT_TRUE(server->RemoveResourceTemplate("logs://{day}/summary"));
  EXPECT_THAT(read("logs://monday/summary"), HasSubstr(R"("code":-32002)"));
}

TEST(SessionTest, ArgumentsAreCheckedAgainstTheInputSchema) {
  auto server = StandardServer();
  server->AddTool({"count", "",
                   Value::Map{{"type", "object"},
                              {"properties", Value::Map{{"n", Value::Map{{"type", "integer"}}}}},
                              {"required", Value::List{"n"}}}},
                  [](Context&, const Value::Map&) { return Text("counted"); });
  Client client(*server);
  // Leaving out the arguments fails because n is required. The string "3" is not converted to an
  // integer, and the message points to the field as /n. Both faults come back as the text of the
  // tool's result.
  const struct {
    std::string arguments;
    std::string expected;
  } cases[] = {
      {R"(,"arguments":{"n":3})", R"("text":"counted")"},
      {"", R"({"text":"Invalid arguments: )"},
      {R"(,"arguments":{"n":"3"})", R"({"text":"Invalid arguments: /n: )"},
  };
  for (const auto& c : cases) {
    std::optional<Answered> answered = Send(*server, client, Call("1", "count", c.arguments));
    ASSERT_TRUE(answered && answered->reply);
    EXPECT_THAT(*answered->reply, HasSubstr(c.expected)) << c.arguments;
  }
}

class CountingObserver : public ServerObserver {
 public:
  void Answered(const AnswerInfo& info, std::chrono::nanoseconds) override {
    std::lock_guard lock(mu);
    // Copied into a string of its own so that the entry outlasts the call. Parts that do not apply
    // stay empty but keep their bars, so an unparsable message reads "||-32700".
    answers.push_back(std::string(info.method) + "|" + std::string(info.tool) + "|" +
                      std::string(info.error_type));
  }
  void SessionOpened(TransportKind kind) override { opened.push_back(TransportName(kind)); }
  void SessionClosed(TransportKind kind) override { closed.push_back(TransportName(kind)); }

  std::mutex mu;
  std::vector<std::string> answers;
  std::vector<std::string_view> opened;
  std::vector<std::string_view> closed;
};

TEST(SessionTest, TheObserverHearsWhatEachAnswerWas) {
  for (Dialect dialect : {Dialect::kCore, Dialect::kStandard}) {
    auto server = NewServer({"s", "1"}, dialect);
    CountingObserver observer;
    server->Observe(observer);
    // The handler succeeds but marks its result as an error, which the observer hears as
    // "tool_error" in both dialects.
    server->AddTool({"t", "", nullptr}, [](Context&, const Value::Map&) {
      return CallToolResponse{MakeList(TextContent("no")), true};
    });
    {
      // The inner block ends the client, whose destructor closes the session, so that the closing
      // has been reported when the lists are checked.
      Client client(*server);
      Send(*server, client, Call("\"1\"", "t"));
      Send(*server, client, R"({"jsonrpc":"2.0","id":"2","method":"nope"})");
      Send(*server, client, "{");
    }
    EXPECT_THAT(observer.answers,
                ElementsAre("tools/call|t|tool_error", "nope||-32601", "||-32700"));
    EXPECT_THAT(observer.opened, ElementsAre("websocket"));
    EXPECT_THAT(observer.closed, ElementsAre("websocket"));
  }
}

}  // namespace
}  // namespace mcp
