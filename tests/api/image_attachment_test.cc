#include "api/image_attachment.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace parlevox::api::llm {
namespace {

namespace fs = std::filesystem;

class ImageAttachmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("pv-image-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path file(const std::string& name, const std::string& bytes) {
    fs::path p = dir / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  fs::path dir;
};

TEST_F(ImageAttachmentTest, MediaTypeFromTheExtensionAndBytesInBase64) {
  struct Case {
    std::string name, bytes, mime, data;
  };
  const Case cases[] = {
      {"photo.PNG", "ABC", "image/png", "QUJD"},
      {"anim.gif", "AB", "image/gif", "QUI="},
      {"pic.WebP", "A", "image/webp", "QQ=="},
      {"scan.jpg", "ABC", "image/jpeg", "QUJD"},
      {"old.bmp", "\x01\x02\x03", "image/jpeg", "AQID"},
      {"noext", "ABC", "image/jpeg", "QUJD"},
      {"empty.png", "", "image/png", ""},
  };
  for (const auto& c : cases) {
    auto img = load_image_attachment(file(c.name, c.bytes));
    ASSERT_TRUE(img) << c.name << ": " << img.error();
    EXPECT_EQ(img->mime_type, c.mime) << c.name;
    EXPECT_EQ(img->data, c.data) << c.name;
  }
}

TEST_F(ImageAttachmentTest, UnreadablePathsAreErrorsNamingThePath) {
  const fs::path missing = dir / "absent.png";
  auto r = load_image_attachment(missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Erreur lecture image " + missing.string() + ": No such file or directory");

  // A folder named like an image is no empty image.
  const fs::path folder = dir / "album.png";
  fs::create_directories(folder);
  r = load_image_attachment(folder);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Erreur lecture image " + folder.string() + ": Is a directory");

  // The path is shown as text: a name that is not UTF-8 keeps the message
  // valid text, the stray byte shown as U+FFFD.
  const fs::path odd = dir / "photo-\xff.png";
  fs::create_directories(odd);
  r = load_image_attachment(odd);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Erreur lecture image " + dir.string() + "/photo-\xEF\xBF\xBD.png: Is a directory");
}

}  // namespace
}  // namespace parlevox::api::llm
