// parlevox_pdf_helper: prints the text of one PDF file.
//
//   parlevox_pdf_helper [--memory-bytes N] [--cpu-secs N] FILE
//
// The PDF library runs only in this separate program, so that a malformed
// file that crashes it, hangs it or makes it eat memory cannot take the
// application down. It limits its own address space and CPU time before it
// opens the file.
//
// Exit status: 0 and the text (UTF-8, pages separated by a line feed) on
// standard output; 3 and the library's error text on standard error when the
// file cannot be read as a PDF; 2 for a wrong command line. Any other end
// (a signal, an exhausted limit) counts as an abnormal failure.
#include <sys/resource.h>
#include <unistd.h>

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string>

namespace {

constexpr int kLibraryError = 3;
constexpr int kUsage = 2;
constexpr int kAbnormal = 4;

std::string g_last_error;

void record_error(const std::string& message, void*) { g_last_error = message; }

void limit(int resource, unsigned long long value) {
  rlimit r{};
  r.rlim_cur = value;
  r.rlim_max = value;
  setrlimit(resource, &r);
}

bool write_all(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    off += static_cast<size_t>(n);
  }
  return true;
}

int fail(const std::string& message) {
  write_all(2, message);
  return kLibraryError;
}

int run(const char* file) {
  poppler::set_debug_error_function(record_error, nullptr);
  std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(file));
  if (!doc) {
    return fail(g_last_error.empty() ? "the file could not be opened as a PDF document"
                                     : "the file could not be opened as a PDF document (" + g_last_error + ")");
  }
  if (doc->is_locked()) return fail("the document is encrypted");
  std::string text;
  const int pages = doc->pages();
  for (int i = 0; i < pages; ++i) {
    std::unique_ptr<poppler::page> page(doc->create_page(i));
    if (i > 0) text.push_back('\n');
    if (!page) continue;
    auto bytes = page->text().to_utf8();
    text.append(bytes.begin(), bytes.end());
  }
  return write_all(1, text) ? 0 : kAbnormal;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned long long memory = 0, cpu = 0;
  int i = 1;
  for (; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--memory-bytes") == 0) {
      memory = std::strtoull(argv[i + 1], nullptr, 10);
    } else if (std::strcmp(argv[i], "--cpu-secs") == 0) {
      cpu = std::strtoull(argv[i + 1], nullptr, 10);
    } else {
      break;
    }
  }
  if (i + 1 != argc) {
    write_all(2, "usage: parlevox_pdf_helper [--memory-bytes N] [--cpu-secs N] FILE\n");
    return kUsage;
  }
  limit(RLIMIT_CORE, 0);
#if defined(__SANITIZE_ADDRESS__)
  (void)memory;  // the sanitizer reserves far more address space than any limit
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  (void)memory;
#else
  if (memory) limit(RLIMIT_AS, memory);
#endif
#else
  if (memory) limit(RLIMIT_AS, memory);
#endif
  if (cpu) limit(RLIMIT_CPU, cpu);
  try {
    return run(argv[i]);
  } catch (...) {
    // Out of memory or any other failure inside the library.
    return kAbnormal;
  }
}
