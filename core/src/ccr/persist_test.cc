#include "ccr/persist.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <locale>
#include <string>

// glibc keeps (and LeakSanitizer reports) a few bytes of locale path bookkeeping once a
// locale is loaded through LOCPATH; allocations made while switching locales are not ours.
extern "C" void __lsan_disable() __attribute__((weak));
extern "C" void __lsan_enable() __attribute__((weak));

namespace wisp {
namespace {

struct LeakCheckPause {
  LeakCheckPause() {
    if (__lsan_disable != nullptr) __lsan_disable();
  }
  ~LeakCheckPause() {
    if (__lsan_enable != nullptr) __lsan_enable();
  }
};

TEST(CcrPersistTest, KeysMatchHashlib) {
  // hashlib.md5(b).hexdigest()[:24] and hashlib.sha256(b).hexdigest()[:24].
  struct Case {
    std::string text, md5, sha256;
  };
  const Case cases[] = {
      {"", "d41d8cd98f00b204e9800998", "e3b0c44298fc1c149afbf4c8"},
      {"h\xc3\xa9llo", "be50e8478cf24ff3595bc730", "3c48591d8d098a4538f5e013"},
      {std::string(1000000, 'x'), "ec78dbd963d2fc01e51176ed", "1b977e9f84f1b26b6ed7f68b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("text of " + std::to_string(c.text.size()) + " bytes");
    EXPECT_EQ(ccr_key(c.text), c.md5);
    EXPECT_EQ(sha256_hex24(c.text), c.sha256);
  }
}

TEST(CcrPersistTest, RetrievalMarker) {
  EXPECT_EQ(ccr_retrieval_marker(500, 40, "K", CcrMarkerUnit::kLines),
            "\n[500 lines compressed to 40. Retrieve more: hash=K]");
  EXPECT_EQ(ccr_retrieval_marker(3, 1, "abc", CcrMarkerUnit::kMatches),
            "\n[3 matches compressed to 1. Retrieve more: hash=abc]");
  EXPECT_EQ(ccr_retrieval_marker(18446744073709551615ULL, 0, "k", CcrMarkerUnit::kSegments),
            "\n[18446744073709551615 segments compressed to 0. Retrieve more: hash=k]");
}

// Switches the process to a locale whose decimal separator is a comma, generating one with
// localedef into a private folder when none is installed. Returns false when that fails.
bool use_comma_locale(const std::filesystem::path& dir) {
  LeakCheckPause pause;
  for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "de_DE"}) {
    if (std::setlocale(LC_ALL, name) != nullptr && *std::localeconv()->decimal_point == ',') {
      std::locale::global(std::locale(name));
      return true;
    }
  }
  std::filesystem::create_directories(dir);
  const std::string cmd =
      "localedef -i de_DE -f UTF-8 '" + (dir / "de_DE.UTF-8").string() + "' >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return false;
  setenv("LOCPATH", dir.c_str(), 1);
  if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr) return false;
  std::locale::global(std::locale("de_DE.UTF-8"));
  return *std::localeconv()->decimal_point == ',';
}

TEST(CcrPersistTest, OpaqueMarkerSizesUnderACommaLocale) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("wisp_locale_" + std::to_string(::getpid()));
  const bool switched = use_comma_locale(dir);
  if (!switched) {
    std::locale::global(std::locale::classic());
    std::filesystem::remove_all(dir);
    GTEST_SKIP() << "no locale with a decimal comma could be installed or generated";
  }
  char probe[16];
  std::snprintf(probe, sizeof probe, "%.1f", 1.5);
  ASSERT_STREQ(probe, "1,5");  // the locale is in force for printf-style formatting

  struct Case {
    uint64_t size;
    const char* text;
  };
  const Case cases[] = {
      {0, "0B"},
      {1023, "1023B"},
      {1024, "1.0KB"},
      {1280, "1.2KB"},  // 1.25: tie to even
      {1536, "1.5KB"},
      {1792, "1.8KB"},  // 1.75: tie to even
      {1126, "1.1KB"},  // 1.099609375
      {1048575, "1024.0KB"},
      {1048576, "1.0MB"},
      {5368709120ULL, "5120.0MB"},
      {18446744073709551615ULL, "17592186044416.0MB"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(opaque_ccr_marker("K", "html", c.size), std::string("<<ccr:K,html,") + c.text + ">>")
        << c.size;
  }
  EXPECT_EQ(opaque_ccr_marker("abc", "a>b>", 5), "<<ccr:abc,a_b_,5B>>");

  {
    LeakCheckPause pause;
    std::locale::global(std::locale::classic());
    std::setlocale(LC_ALL, "C");
  }
  unsetenv("LOCPATH");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace wisp
