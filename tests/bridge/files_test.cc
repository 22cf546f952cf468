/*
 * Checks the folder walks, the choice of profile files and the path text helpers on small trees
 * built in temporary folders. The trees mix names that must be taken with near misses such as
 * hidden files, links and pipes. Walk results are compared as sorted relative paths, so directory
 * order does not matter.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "bridge/files.h"

namespace parlevox::bridge::effects {
namespace {
namespace fs = std::filesystem;

// Owns a fresh folder and deletes it with its contents. fs::remove_all does not follow links, so a
// tree linking to another TempDir leaves that one alone.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/pv_files_XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  void file(const std::string& rel, const std::string& content = "x") const {
    fs::create_directories((path_ / rel).parent_path());
    std::ofstream(path_ / rel) << content;
  }

 private:
  fs::path path_;
};

std::vector<std::string> names(const std::vector<fs::path>& paths, const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(p.lexically_relative(root).string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(FolderWalk, CollectAndCountFollowTheirOwnRules) {
  TempDir d;
  d.file("a.TXT");
  d.file("b.pdf");
  d.file("trailing.");
  d.file(".hidden.md");
  d.file(".md");
  d.file("two.dots.md");
  d.file("c.xlsx");
  d.file(".cache/in_hidden.txt");
  d.file("db.vexil/data.txt");
  d.file("sub/deep/d.odt");
  // Of ten files four are collected; the count below reaches 7 by adding .hidden.md, in_hidden.txt
  // and data.txt. The name "trailing." has an empty extension, ".md" has none, and c.xlsx is not a
  // wanted type.
  auto collected = names(collect_files_recursive(d.path(), indexing_extensions()), d.path());
  EXPECT_EQ(collected, (std::vector<std::string>{"a.TXT", "b.pdf", "sub/deep/d.odt", "two.dots.md"}));
  // The count walks hidden entries and ".vexil" folders too.
  EXPECT_EQ(count_files_recursive(d.path(), counting_extensions()), 7u);
  // An empty extension list matches nothing rather than everything, and a missing folder gives an
  // empty result instead of an exception.
  EXPECT_EQ(count_files_recursive(d.path(), {}), 0u);
  EXPECT_TRUE(collect_files_recursive(d.path() / "absent", indexing_extensions()).empty());
  EXPECT_EQ(count_files_recursive(d.path() / "absent", counting_extensions()), 0u);
}

TEST(FolderWalk, LinksNeverLeadOutOfTheFolderNorLoop) {
  TempDir outside;
  outside.file("secret.txt");
  TempDir d;
  d.file("in.txt");
  fs::create_directory_symlink(d.path(), d.path() / "loop");
  fs::create_directory_symlink(outside.path(), d.path() / "out");
  fs::create_symlink(outside.path() / "secret.txt", d.path() / "secret_link.txt");
  fs::create_symlink(d.path() / "in.txt", d.path() / "inner_link.txt");
  auto collected = names(collect_files_recursive(d.path(), indexing_extensions()), d.path());
  // The link to in.txt stays inside the tree and is listed under its own name, so one real file
  // gives two results.
  EXPECT_EQ(collected, (std::vector<std::string>{"in.txt", "inner_link.txt"}));
  EXPECT_EQ(count_files_recursive(d.path(), counting_extensions()), 2u);
}

TEST(ProfileFiles, FilterAndOrder) {
  TempDir d;
  for (auto n : {"notes.MD", "a.Txt", "archive.tar.txt", "readme.markdown", "notes.md.bak", "notes", ".md", "b.md",
                 "B.md", "a.md", "a.md.txt"})
    d.file(n);
  fs::create_directory(d.path() / "drafts.md");
  d.file("sub/inner.md");
  // A link is refused, also one to a file.
  fs::create_symlink(d.path() / "b.md", d.path() / "link.txt");
  // A named pipe would block the reader that opens it.
  ASSERT_EQ(::mkfifo((d.path() / "pipe.txt").c_str(), 0600), 0);
  fs::create_symlink(d.path() / "pipe.txt", d.path() / "pipe-link.md");
  fs::create_symlink(d.path() / "drafts.md", d.path() / "dir-link.md");
  std::string error;
  auto files = profile_files(d.path(), &error);
  std::vector<std::string> got;
  for (auto& f : files) got.push_back(f.filename().string());
  // Plain byte order, capitals first: a.Txt precedes a.md because T sorts before m. Only the last
  // extension counts, so a.md.txt is in and notes.md.bak is out.
  EXPECT_EQ(got,
            (std::vector<std::string>{"B.md", "a.Txt", "a.md", "a.md.txt", "archive.tar.txt", "b.md", "notes.MD"}));
  EXPECT_TRUE(error.empty());
  profile_files(d.path() / "absent", &error);
  EXPECT_FALSE(error.empty());
}

TEST(PathText, NamesAndReplacement) {
  EXPECT_EQ(last_component_or("/home/u/Profil", "profil"), "Profil");
  // The fallback serves when the last component is not UTF-8, is missing or is "..", while a
  // trailing slash or "/." is skipped.
  EXPECT_EQ(last_component_or("/home/u/\xff\xfe", "profil"), "profil");
  EXPECT_EQ(last_component_or("/", "dossier"), "dossier");
  EXPECT_EQ(last_component_or("/home/u/Profil/.", "profil"), "Profil");
  EXPECT_EQ(last_component_or("/home/u/Profil/", "profil"), "Profil");
  EXPECT_EQ(last_component_or("/home/u/..", "dossier"), "dossier");
  EXPECT_EQ(path_text("/a/\xff"), "/a/\xEF\xBF\xBD");
  EXPECT_EQ(lowered_extension("X.ÉTÉ"), "été");
  // A leading dot starts a hidden name, so there is no extension at all; a trailing dot gives one
  // that is present but empty.
  EXPECT_FALSE(lowered_extension(".bashrc"));
  EXPECT_EQ(lowered_extension("end."), "");
}

}  // namespace
}  // namespace parlevox::bridge::effects
