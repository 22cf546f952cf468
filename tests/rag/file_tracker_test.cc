/*
 * Checks how FileTracker keeps a digest and a timestamp per file name in a JSON file, and how it
 * tells that a text has changed. The tests follow the cycle of load, record or update, then save,
 * and compare exact file contents and error texts. The fixture gives each test a temporary
 * directory of its own, with path_ as the tracker file in it, so no state passes between tests.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "rag/file_tracker.h"

namespace {

namespace fs = std::filesystem;
using parlevox::rag::FileTracker;
using parlevox::rag::md5_hex;

class TrackerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so it needs a writable buffer and not a
    // constant.
    std::string tmpl = (fs::temp_directory_path() / "pv-tracker-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    path_ = parlevox::rag::tracker_path(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Binary mode leaves line ends and invalid bytes as they are, since the tests plant and compare
  // exact bytes.
  void write(const std::string& s) {
    std::ofstream out(path_, std::ios::binary);
    out << s;
  }
  std::string read() {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  fs::path dir_;
  fs::path path_;
};

TEST(TrackerRecord, DigestsAndNames) {
  EXPECT_EQ(md5_hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(md5_hex("The quick brown fox jumps over the lazy dog"), "9e107d9d372bb6826bd81d3542a419d6");
  EXPECT_EQ(parlevox::rag::tracker_path("docs"), fs::path("docs/.rag_file_tracker.json"));
}

TEST_F(TrackerTest, SavedLayoutAndReadBack) {
  FileTracker t;
  EXPECT_TRUE(t.save(path_));
  EXPECT_EQ(read(), "{\n  \"files\": {}\n}\n");
  EXPECT_EQ(*FileTracker::load(path_), FileTracker{});

  t.record_file("document.pdf", md5_hex("texte"), 1700000000);
  ASSERT_TRUE(t.save(path_));
  // Member order, two-space indent and the final newline are all part of the expected layout.
  EXPECT_EQ(read(),
            "{\n"
            "  \"files\": {\n"
            "    \"document.pdf\": {\n"
            "      \"md5\": \"" +
                md5_hex("texte") +
                "\",\n"
                "      \"timestamp\": 1700000000,\n"
                "      \"file_name\": \"document.pdf\"\n"
                "    }\n"
                "  }\n"
                "}\n");
  EXPECT_EQ(*FileTracker::load(path_), t);
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(TrackerTest, LoadRules) {
  struct Case {
    std::string text;    // "<none>": no file
    std::string expect;  // "empty", "one" or the error text
  };
  // The digest is that of "a", which the check below computes again. The entry has no closing
  // brace, so that a case can add a member such as "x" before closing it.
  const std::string entry = R"("a.txt":{"md5":"0cc175b9c0f1b6a831c399e269772661","timestamp":5,"file_name":"a.txt")";
  // A missing, empty or blank file loads as an empty tracker; U+00A0 and U+3000 show that blank is
  // meant in the Unicode sense. Unknown members are skipped. A repeated file name keeps its last
  // entry, whereas a repeated "files" is an error. In the trailing characters case the first
  // object takes 12 columns and a space follows, so the stray brace is at column 14.
  const Case cases[] = {
      {"<none>", "empty"},
      {"", "empty"},
      {"  \n\t\r\n \xC2\xA0\xE3\x80\x80", "empty"},
      {"{\"files\":{" + entry + ",\"x\":[1]}},\"v\":2}", "one"},
      {"{\"files\":{" + entry + "}}, \"files2\": null}\n\n", "one"},
      {"{\"files\":{\"a.txt\":{\"md5\":\"old\",\"timestamp\":1,\"file_name\":\"a.txt\"}," + entry + "}}}", "one"},
      {"{}", "missing field `files` at line 1 column 2"},
      {R"({"files":{"a":{"md5":"x","timestamp":7.0,"file_name":"a"}}})",
       "invalid type: floating point `7.0`, expected i64 at line 1 column 40"},
      {R"({"files":{"a":{"md5":"x","timestamp":"7","file_name":"a"}}})",
       "invalid type: string \"7\", expected i64 at line 1 column 40"},
      {R"({"files":{"a":{"md5":null,"timestamp":7,"file_name":"a"}}})",
       "invalid type: null, expected a string at line 1 column 25"},
      {R"({"files":{"a":[]}})", "invalid type: sequence, expected struct FileInfo at line 1 column 14"},
      {R"([])", "invalid type: sequence, expected struct FileTracker at line 1 column 0"},
      {R"({"files":{},"files":{}})", "duplicate field `files` at line 1 column 19"},
      {R"({"files":{}} {})", "trailing characters at line 1 column 14"},
      {"{\"files\":{\"\xff\":1}}", "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    fs::remove(path_);
    if (c.text != "<none>") write(c.text);
    auto r = FileTracker::load(path_);
    std::string got;
    if (!r) {
      got = r.error();
    } else if (r->files.empty()) {
      got = "empty";
    } else {
      // The size alone would not do: checking digest and timestamp proves that the later of two
      // entries with the same name was kept, not the one with "old".
      got = r->files.size() == 1 && r->files.at("a.txt").md5 == md5_hex("a") && r->files.at("a.txt").timestamp == 5
                ? "one"
                : "unexpected";
    }
    EXPECT_EQ(got, c.expect) << c.text;
  }
}

TEST_F(TrackerTest, ChangeTestAndExtraMembersDroppedOnSave) {
  write(R"({"files":{"notes.txt":{"md5":")" + md5_hex("v1") + R"(","timestamp":1,"file_name":"notes.txt","x":1},)" +
        R"("UP.txt":{"md5":")" +
        [] {
          std::string s = md5_hex("same");
          // The cast matters because toupper is undefined for negative values other than EOF, and
          // char may be signed.
          for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
          return s;
        }() +
        R"(","timestamp":1,"file_name":"UP.txt"}}})");
  auto t = FileTracker::load(path_);
  ASSERT_TRUE(t) << t.error();
  EXPECT_FALSE(t->has_changed("notes.txt", "v1"));
  EXPECT_TRUE(t->has_changed("notes.txt", "v2"));
  EXPECT_TRUE(t->has_changed("UP.txt", "same")) << "an uppercase digest counts as changed";
  EXPECT_TRUE(t->has_changed("absent.txt", "v1"));
  // This changes the tracker in memory; the file keeps the old digest until save() below.
  t->update_file("notes.txt", md5_hex("v2"), 9);
  EXPECT_FALSE(t->has_changed("notes.txt", "v2"));
  EXPECT_TRUE(t->has_changed("notes.txt", "v1"));
  ASSERT_TRUE(t->save(path_));
  // The extra member was accepted on load but not kept, so writing the file again loses it.
  EXPECT_EQ(read().find("\"x\""), std::string::npos);
  EXPECT_EQ(FileTracker::load(path_)->files.at("notes.txt").timestamp, 9);
}

TEST_F(TrackerTest, FailedSaveLeavesTheOldFile) {
  FileTracker t;
  t.record_file("a", md5_hex("a"), 1);
  fs::create_directory(dir_ / "sub");
  auto r = t.save(dir_ / "sub");  // a directory cannot be replaced by the tracker
  ASSERT_FALSE(r);
  // Error 21 is EISDIR on Linux.
  EXPECT_EQ(r.error(), "Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(dir_ / "sub"));
}

}  // namespace
