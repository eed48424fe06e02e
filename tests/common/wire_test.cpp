#include "common/wire.h"

#include <gtest/gtest.h>

namespace {

using nlohmann::json;

TEST(Wire, AMessageRequestReadsBackAsWritten) {
  const mek::wire::message_request sent{"0123456789abcdef0123456789abcdef", "10002", "你好"};
  const auto read = mek::wire::message_request_of(json::parse(mek::wire::text_of(to_json(sent))));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->id, sent.id);
  EXPECT_EQ(read->to, sent.to);
  EXPECT_EQ(read->text, sent.text);
}

TEST(Wire, AMessageRequestNeedsThreeStrings) {
  for (const char* text :
       {R"({"id":"a","to":"1"})", R"({"id":"a","to":1,"text":"x"})", R"(["a","1","x"])", "null"})
    EXPECT_FALSE(mek::wire::message_request_of(json::parse(text))) << text;
}

TEST(Wire, TextThatIsNotUtf8GoesWithReplacementCharacters) {
  EXPECT_EQ(mek::wire::text_of(json{{"text", std::string("a\xff")}}), "{\"text\":\"a\xEF\xBF\xBD\"}");
}

} // namespace
