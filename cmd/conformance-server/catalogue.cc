// The suite's resources and prompts, and the methods the library has no
// registry for: completions and resource subscriptions.
#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "fixtures.h"
#include "media.h"
#include "quillmar/mcp/protocol/format.h"
#include "quillmar/mcp/protocol/json.h"
#include "quillmar/mcp/protocol/records.h"

namespace conformance {
namespace {

using mcp::Value;

// A resource whose content never changes.
void AddStaticResource(mcp::Server& server, mcp::Resource resource, std::string text,
                       std::string blob = {}) {
  // The content copies the URI and MIME type, so it must be built before `resource` is moved into
  // the server below. In the other order it could be left with emptied strings.
  mcp::ResourceContent content{resource.URI, resource.MimeType, std::move(text), std::move(blob)};
  server.AddResource(std::move(resource),
                     [content = std::move(content)](
                         mcp::Context&, std::string_view) -> mcp::Result<mcp::GetResourceResponse> {
                       // Each read returns a fresh copy of the captured content. Moving it out
                       // would leave nothing for the next read.
                       return mcp::GetResourceResponse{{content}};
                     });
}

// Both parts serve twice, to register the template and to cut the id out of a requested URI, so
// the two uses cannot disagree.
constexpr std::string_view kTemplatePrefix = "test://template/";
constexpr std::string_view kTemplateSuffix = "/data";

// The data of the template's resource for `uri`, which names its id
// between the template's literal parts.
mcp::Result<mcp::GetResourceResponse> ReadTemplateData(mcp::Context&, std::string_view uri) {
  std::string_view id = uri;
  id.remove_prefix(std::min(kTemplatePrefix.size(), id.size()));
  id.remove_suffix(std::min(kTemplateSuffix.size(), id.size()));
  const Value data =
      Value::Map{{"id", id}, {"templateTest", true}, {"data", mcp::Format("Data for ID: %s", id)}};
  mcp::Result<std::string> text = mcp::WriteJson(data);
  if (!text.ok()) return text.failure();
  // The reply carries the URI that was asked for, not the template's pattern. The JSON travels as
  // text, so the blob stays empty.
  return mcp::GetResourceResponse{
      {mcp::ResourceContent{std::string(uri), "application/json", std::move(text).value(), ""}}};
}

mcp::Result<mcp::GetPromptResponse> UserSays(std::string description, std::string text) {
  return mcp::GetPromptResponse{std::move(description),
                                {mcp::PromptMessage{"user", mcp::TextContent(text)}}};
}

// A content item, then the text that asks about it.
mcp::Result<mcp::GetPromptResponse> UserShows(std::string description, Value item,
                                              std::string_view ask) {
  // The order counts, since the texts passed as `ask` refer to the item "above".
  return mcp::GetPromptResponse{std::move(description),
                                {mcp::PromptMessage{"user", std::move(item)},
                                 mcp::PromptMessage{"user", mcp::TextContent(ask)}}};
}

// The words a completion may offer, whatever the argument.
constexpr std::array<std::string_view, 3> kCompletionWords = {"paris", "park", "party"};

// The words that begin with what the client typed so far.
mcp::Result<Value> Complete(const mcp::RequestContext&, Value params) {
  const Value* argument = params.find("argument");
  // A missing argument or a value that is not a string reads as empty text. The view points into
  // `params`, which this function owns, so it stays valid to the end.
  const std::string_view typed = argument != nullptr ? StringMember(*argument, "value") : "";
  Value::List values;
  for (std::string_view word : kCompletionWords) {
    // The match is case-sensitive, and every word starts with the empty string. So "par" or
    // nothing at all offers all three words, "park" offers one and "x" none.
    if (word.starts_with(typed)) values.emplace_back(word);
  }
  // The count is taken before the list is moved into the reply. The members of the braced map are
  // evaluated from left to right, so asking for the size there would come after the move. All
  // matches are sent at once, which is why "hasMore" is false.
  const std::size_t total = values.size();
  return Value::Map{
      {"completion",
       Value::Map{{"values", std::move(values)}, {"total", total}, {"hasMore", false}}}};
}

// The fixture's resources never change, so a subscription has nothing to
// deliver: it is only acknowledged.
mcp::Result<Value> Acknowledge(const mcp::RequestContext&, Value) { return Value::Map(); }

}  // namespace

void AddResources(mcp::Server& server) {
  AddStaticResource(
      server, {"test://static-text", "Static text", "A text that never changes", "text/plain", {}},
      "This is the content of the static text resource.");
  // The text is left empty and the image goes in as the blob, the reverse of the text resources.
  AddStaticResource(
      server,
      {"test://static-binary", "Static binary", "A PNG that never changes", "image/png", {}}, "",
      std::string(RedPixelPng()));
  AddStaticResource(server,
                    {"test://watched-resource",
                     "Watched resource",
                     "A resource clients may subscribe to",
                     "text/plain",
                     {}},
                    "Watched resource content.");
  server.AddResourceTemplate({std::string(kTemplatePrefix) + "{id}" + std::string(kTemplateSuffix),
                              "Template data", "The data of one id", "application/json"},
                             ReadTemplateData);
}

void AddPrompts(mcp::Server& server) {
  server.AddPrompt({"test_simple_prompt", "A prompt without arguments", {}, {}, Value()},
                   [](mcp::Context&, const Value::Map&) {
                     return UserSays("A prompt without arguments",
                                     "This is a simple prompt for testing.");
                   });
  server.AddPrompt({"test_prompt_with_arguments",
                    "A prompt that quotes its two arguments",
                    {{"arg1", "First test argument", true}, {"arg2", "Second test argument", true}},
                    {},
                    Value()},
                   [](mcp::Context&, const Value::Map& arguments) {
                     // With "a" and "b" the text ends in arg1='a', arg2='b'. Both arguments are
                     // declared as required, yet one that is missing or not a string is not
                     // refused by this handler: it shows up as empty quotes.
                     return UserSays("A prompt that quotes its two arguments",
                                     mcp::Format("Prompt with arguments: arg1='%s', arg2='%s'",
                                                 StringMember(arguments, "arg1"),
                                                 StringMember(arguments, "arg2")));
                   });
  server.AddPrompt({"test_prompt_with_embedded_resource",
                    "A prompt that embeds the resource it is given",
                    {{"resourceUri", "URI of the resource to embed", true}},
                    {},
                    Value()},
                   [](mcp::Context&, const Value::Map& arguments) {
                     // The URI is only echoed: no resource is looked up under it, and the embedded
                     // text is the same for any URI.
                     const mcp::ResourceContent embedded{
                         std::string(StringMember(arguments, "resourceUri")), "text/plain",
                         "Embedded resource content for testing.", ""};
                     return UserShows("A prompt that embeds the resource it is given",
                                      mcp::EmbeddedResourceContent(embedded),
                                      "Please process the embedded resource above.");
                   });
  server.AddPrompt({"test_prompt_with_image", "A prompt that shows an image", {}, {}, Value()},
                   [](mcp::Context&, const Value::Map&) {
                     return UserShows("A prompt that shows an image",
                                      mcp::ImageContent(RedPixelPng(), "image/png"),
                                      "Please analyze the image above.");
                   });
}

// These handlers receive the raw params of their method, so they pick out and check members
// themselves. Subscribing and unsubscribing share one handler because both are answered with an
// empty object and no record of subscribers is kept.
void AddMethods(mcp::Server& server) {
  server.RegisterHandler("completion/complete", mcp::Handler(Complete));
  server.RegisterHandler("resources/subscribe", mcp::Handler(Acknowledge));
  server.RegisterHandler("resources/unsubscribe", mcp::Handler(Acknowledge));
}

}  // namespace conformance
