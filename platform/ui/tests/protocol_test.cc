/*
 * Fixes the text format spoken between runtime and page in both directions, and the rule for which
 * links may be opened. encode_edits turns a list of edits and a sequence number into one JSON
 * array, and decode_message turns a message from the page into a PageMessage or an error. The
 * tests call these functions directly, with no server or document. The encoded results are
 * compared byte for byte, so a change in field order or escaping fails here.
 */
#include "pv/ui/protocol.h"
#include "pv/ui/app.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace pv::ui {
namespace {

TEST(UiProtocol, EncodesEditsAsJsonArrays) {
  std::vector<Edit> edits;
  edits.push_back(Edit{Edit::Op::Create, 5, 0, 0, "div"});
  // Double quotes and the newline must come out escaped, the single quotes untouched.
  edits.push_back(Edit{Edit::Op::SetAttr, 5, 0, 0, "style", "font-family: 'Segoe UI', \"x\";\n"});
  // The property name decides the JSON type: "true" becomes a boolean for checked but stays a
  // string for value on the next line.
  edits.push_back(Edit{Edit::Op::SetProp, 6, 0, 0, "checked", "true"});
  edits.push_back(Edit{Edit::Op::SetProp, 6, 0, 0, "value", "true"});
  Edit l{Edit::Op::Listen, 5};
  l.events = {"keydown", "click"};
  // A rule goes out as type, key, control. The default rule has an empty key and no control
  // condition, which is sent as null.
  l.rules = {{"keydown", PreventRule{" ", true}}, {"dragover", PreventRule{}}};
  edits.push_back(l);
  edits.push_back(Edit{Edit::Op::Insert, 1, 5, 0});
  edits.push_back(Edit{Edit::Op::Eval, 0, 0, 0, "a\u0001</script>"});
  // The second argument leads the batch as ["k",7], ahead of the edits, which keep their order.
  EXPECT_EQ(encode_edits(edits, 7),
            "[[\"k\",7],[\"c\",5,\"div\"],[\"a\",5,\"style\",\"font-family: 'Segoe UI', \\\"x\\\";\\n\"],"
            "[\"p\",6,\"checked\",true],[\"p\",6,\"value\",\"true\"],"
            "[\"l\",5,[\"keydown\",\"click\"],[[\"keydown\",\" \",true],[\"dragover\",\"\",null]]],"
            "[\"i\",1,5,0],[\"e\",\"a\\u0001</script>\"]]");
}

// The page's channel takes UTF-8 text only; a text that is not UTF-8 (a file
// name from the disk, say) must not reach it as it stands.
TEST(UiProtocol, TextsThatAreNotUtf8GoOutWithReplacementCharacters) {
  std::vector<Edit> edits;
  // The byte ff cannot occur in UTF-8, and c3 opens a two-byte sequence that the text ends too
  // soon to complete. Each becomes one replacement character.
  edits.push_back(Edit{Edit::Op::Text, 4, 0, 0, "photo-\xff.png \xc3"});
  // Here e9 is followed by a plain t, so only that byte is replaced and the t survives; the valid
  // pair c3 a9 is kept.
  edits.push_back(Edit{Edit::Op::SetAttr, 4, 0, 0, "title", "\xe9t\xc3\xa9"});
  EXPECT_EQ(encode_edits(edits, 1),
            "[[\"k\",1],[\"t\",4,\"photo-\xEF\xBF\xBD.png \xEF\xBF\xBD\"],"
            "[\"a\",4,\"title\",\"\xEF\xBF\xBDt\xC3\xA9\"]]");
}

TEST(UiProtocol, DecodesEventsWithTheirData) {
  // The value uses escapes, including a surrogate pair that must be joined into a single
  // character.
  auto m = decode_message(
      R"({"t":"ev","type":"keydown","path":[12,3,1],"key":" ","ctrl":true,"repeat":false,"seq":41,)"
      R"("value":"\u00e9t\u00e9 \ud83d\ude80\n","files":[{"name":"a.txt","upload":"u1"},{"name":"b"}]})");
  // Fatal on failure, because the lines below dereference the result.
  ASSERT_TRUE(m.has_value()) << m.error();
  EXPECT_EQ(m->kind, PageMessage::Kind::Event);
  EXPECT_EQ(m->event.type, "keydown");
  EXPECT_THAT(m->path, ::testing::ElementsAre(12, 3, 1));
  EXPECT_EQ(m->event.key, " ");
  EXPECT_TRUE(m->event.ctrl);
  EXPECT_EQ(m->seq, 41u);
  EXPECT_EQ(m->event.value, "été 🚀\n");
  ASSERT_EQ(m->dropped.size(), 2u);
  EXPECT_EQ(m->dropped[0].name, "a.txt");
  EXPECT_EQ(m->dropped[0].upload, "u1");
  EXPECT_EQ(m->dropped[1].name, "b");
  // The second file names no upload; the missing field decodes to an empty string, not to an
  // error.
  EXPECT_EQ(m->dropped[1].upload, "");

  auto link = decode_message(R"({"t":"link","href":"https://exemple.fr/"})");
  ASSERT_TRUE(link.has_value());
  EXPECT_EQ(link->kind, PageMessage::Kind::Link);
  EXPECT_EQ(link->href, "https://exemple.fr/");
}

TEST(UiProtocol, RefusesMalformedMessages) {
  // Each text breaks one rule where it can: path ids must be whole and not negative, nothing may
  // follow the object, and deep nesting has to end in an ordinary refusal.
  const char* bad[] = {
      "",
      "[]",
      "{\"t\":\"ev\"}",                       // no type
      "{\"t\":\"nope\",\"type\":\"click\"}",  // unknown kind
      "{\"t\":\"ev\",\"type\":\"click\",\"path\":[-1]}",
      "{\"t\":\"ev\",\"type\":\"click\",\"path\":[1.5]}",
      "{\"t\":\"ev\",\"type\":\"click\"",                    // cut short
      "{\"t\":\"ev\",\"type\":\"cl\\q\"}",                   // bad escape
      "{\"t\":\"ev\",\"type\":\"click\"} x",                 // trailing bytes
      "{\"t\":\"ev\",\"type\":\"drop\",\"files\":[\"a\"]}",  // files are objects
      "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]",
  };
  // A non-fatal check, so one accepted text does not hide the others.
  for (const char* text : bad) EXPECT_FALSE(decode_message(text).has_value()) << text;
}

TEST(UiLinks, OnlyWebAndMailLinksAreOpened) {
  struct Case {
    const char* url;
    bool allowed;
  };
  // The scheme is compared without regard to case, so HTTP passes. A web scheme alone is not
  // enough: "http:relative" is refused, as are texts with no scheme.
  for (auto c : {Case{"https://exemple.fr/a?b=1", true}, Case{"HTTP://exemple.fr", true},
                 Case{"mailto:contact@exemple.fr", true}, Case{"javascript:alert(1)", false},
                 Case{"file:///etc/passwd", false}, Case{"data:text/html,hi", false}, Case{"http:relative", false},
                 Case{"-oProxyCommand=x", false}, Case{"", false}}) {
    EXPECT_EQ(link_allowed(c.url), c.allowed) << c.url;
  }
}

}  // namespace
}  // namespace pv::ui
