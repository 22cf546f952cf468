/*
 * Checks the scripted dialogs through the public interface, running each coroutine to its end on
 * an io_context of its own.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fstream>

#include "pv/dialogs/dialogs.h"

namespace pv::dialogs {
namespace {

// Runs one coroutine to completion on the calling thread. io.run() returns once no work is left,
// so `out` has been filled by the completion handler before it is read.
template <class T>
T run(boost::asio::awaitable<T> a) {
  boost::asio::io_context io;
  std::optional<T> out;
  boost::asio::co_spawn(io, std::move(a), [&](std::exception_ptr, T v) { out = std::move(v); });
  io.run();
  return std::move(*out);
}

TEST(ScriptedDialogs, AnswersInOrderAndRecordsRequests) {
  auto path = std::filesystem::temp_directory_path() / "pv_dialog_script.txt";
  {
    std::ofstream f(path);
    // Four lines serve five dialogs: the last request finds no answer left, yet is still recorded.
    f << "files /a/x.txt\t/a/y.md\ncancel\nsave /tmp/out.txt\nfolder /docs\n";
  }
  auto d = ScriptedDialogs::from_file(path);
  auto files = run(d->open_files({{"Documents", {"txt", "md"}}}));
  EXPECT_EQ(files, (std::vector<std::filesystem::path>{"/a/x.txt", "/a/y.md"}));
  EXPECT_FALSE(run(d->open_file({{"Fichiers texte", {"txt"}}})).has_value());
  EXPECT_EQ(run(d->save_file({{"Fichiers texte", {"txt"}}}, "conv.txt")), std::filesystem::path("/tmp/out.txt"));
  EXPECT_EQ(run(d->pick_folder()), std::filesystem::path("/docs"));
  // Past the end of the script every dialog is cancelled.
  EXPECT_FALSE(run(d->pick_folder()).has_value());
  auto reqs = d->requests();
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[2].kind, "save_file");
  EXPECT_EQ(reqs[2].proposed_name, "conv.txt");
  EXPECT_EQ(reqs[1].filters.at(0).name, "Fichiers texte");
  std::filesystem::remove(path);
}

// The line "folder /x" does not start with "files", so the list comes back empty.
TEST(ScriptedDialogs, AnswerOfAnotherKindCancels) {
  ScriptedDialogs d({"folder /x"});
  EXPECT_TRUE(run(d.open_files({})).empty());
}

}  // namespace
}  // namespace pv::dialogs
