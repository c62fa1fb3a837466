// Whole-file reads, durable writes and recovery from an interrupted write,
// on real files in a temporary directory.
#include "config/file_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

namespace tl::core {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// Gives each test its own fresh directory under the system temporary path and removes it with
// everything in it afterwards; the helpers address files in it by bare name.
class FileStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X's in place, so the pattern must be a writable buffer, and the
    // directory it names exists once the call succeeds.
    std::string pattern = (fs::temp_directory_path() / "file_store_XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  // The temporary ofstream is flushed and closed at the end of the statement, so the bytes are in
  // the file before the next line runs; binary mode keeps NULs and newlines as given.
  void put(const std::string& name, const std::string& content) const {
    std::ofstream(path(name), std::ios::binary) << content;
  }
  // Returns nullopt when the file cannot be opened, so a test can tell a missing file from an
  // empty one.
  std::optional<std::string> get(const std::string& name) const {
    std::ifstream in(path(name), std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path dir_;
};

// Returns the what() text of a runtime_error thrown by f, or "(no error)" when f returns normally;
// exceptions of other types propagate and fail the test.
template <class F>
std::string errorOf(F&& f) {
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(no error)";
}

std::string repeat(const std::string& part, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += part;
  return out;
}

// Two whole documents that differ in one attribute value, standing for the last finished version
// and the one being written.
const std::string kOld = "<?xml?>\n<qDVR>\n\t<Memory Throttling=\"1\"/>\n</qDVR>\n";
const std::string kNew = "<?xml?>\n<qDVR>\n\t<Memory Throttling=\"0\"/>\n</qDVR>\n";

TEST_F(FileStoreTest, ReadFileReturnsExactBytes) {
  // The s suffix keeps the embedded NULs, where a plain literal would stop at the first one; the
  // 100000 x's follow them.
  const std::string binary = "\0\xFF<?xml\0\n"s + std::string(100000, 'x');
  put("bin", binary);
  EXPECT_EQ(readFile(path("bin")), binary);
  put("empty", "");
  EXPECT_EQ(readFile(path("empty")), "");
}

TEST_F(FileStoreTest, ReadFileFailuresNameThePathAndTheError) {
  EXPECT_EQ(errorOf([&] { readFile(path("missing")); }),
            "Failed to open " + path("missing") + " - No such file or directory");
  fs::create_directory(path("dir"));
  EXPECT_EQ(errorOf([&] { readFile(path("dir")); }),
            "Failed to read " + path("dir") + " - Is a directory");
  // A sparse file: the store must refuse it before allocating its size.
  put("huge", "");
  // resize_file extends the empty file to 1 GiB (1 << 30 bytes) without writing any data.
  fs::resize_file(path("huge"), 1ull << 30);
  EXPECT_EQ(errorOf([&] { readFile(path("huge")); }),
            "Failed to read " + path("huge") + " - File too large");
}

TEST_F(FileStoreTest, ReadFileOfAFifoDoesNotWaitForAWriter) {
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  // A blocking open of a fifo with no writer would wait; readFile returns empty text instead, and
  // readXmlFile then refuses that empty text as not xml.
  EXPECT_EQ(readFile(path("fifo")), "");
  EXPECT_EQ(errorOf([&] { readXmlFile(path("fifo")); }), "Failed - not xml content");
}

TEST_F(FileStoreTest, WriteReplacesTheTargetAndLeavesNoSideFile) {
  put("core.xml", kOld);
  const std::string data = "\0binary\n"s;
  // The data goes in as a pointer and a length, so its leading NUL is written like any other byte.
  writeFileDurable(path("core.xml"), data.data(), data.size());
  EXPECT_EQ(get("core.xml"), data);
  EXPECT_FALSE(fs::exists(path("core.xml.pending")));

  writeXmlFile(path("core.xml"), kNew);
  EXPECT_EQ(get("core.xml"), kNew);
  EXPECT_FALSE(fs::exists(path("core.xml.pending")));

  // umask can only be read by setting it, so it is set to 0 and restored at once; the file's mode
  // must then be 0644 less the mask, e.g. 0644 under a mask of 022.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat info {};
  ASSERT_EQ(::stat(path("core.xml").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644 & ~mask);
}

TEST_F(FileStoreTest, WriteFailuresLeaveTheTargetIntact) {
  // The error names core.xml.pending, not core.xml, which shows the data goes to the side file
  // first.
  EXPECT_EQ(errorOf([&] { writeXmlFile(path("nodir/core.xml"), kNew); }),
            "Failed to open " + path("nodir/core.xml.pending") + " - No such file or directory");

  // The side file resolves to a device that accepts the open but no data.
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  put("core.xml", kOld);
  // With the side path a symlink to /dev/full, the open succeeds and the write fails with ENOSPC.
  fs::create_symlink("/dev/full", path("core.xml.pending"));
  EXPECT_EQ(errorOf([&] { writeXmlFile(path("core.xml"), kNew); }),
            "Failed to write " + path("core.xml.pending") + " - No space left on device");
  EXPECT_EQ(get("core.xml"), kOld);
  // After the failed write the symlink is gone, and the main file keeps its old bytes and still
  // reads as xml.
  EXPECT_FALSE(fs::is_symlink(path("core.xml.pending")));
  EXPECT_EQ(readXmlFile(path("core.xml")), kOld);
}

TEST_F(FileStoreTest, WriteXmlFileRefusesTextThatIsNotXml) {
  // Each text lacks the exact lowercase "<?xml" at byte zero: empty, cut short, no declaration, a
  // leading space, upper case.
  for (const std::string text : {"", "<?xm", "<qDVR/>", " <?xml?><qDVR/>", "<?XML?><qDVR/>"}) {
    EXPECT_EQ(errorOf([&] { writeXmlFile(path("core.xml"), text); }), "Failed - not xml content")
        << text;
  }
  // A refused write creates nothing in the directory, not even a side file.
  EXPECT_TRUE(fs::is_empty(dir_));
  // The five bytes of the prefix alone are enough.
  writeXmlFile(path("core.xml"), "<?xml");
  EXPECT_EQ(get("core.xml"), "<?xml");
}

// What a reader finds after a write was interrupted at some point, and what
// it must return and leave behind.
TEST_F(FileStoreTest, ReadXmlFileRecoversFromAnInterruptedWrite) {
  // The cases give the rule: a side file that parses is adopted into the main file and removed,
  // trailing NULs included; an empty, cut or malformed side file is removed and the main file
  // returned; only when the main file itself fails to parse is a damaged side file left in place.
  struct Case {
    const char* what;
    std::optional<std::string> main, side;
    std::string result;                // content returned, or the error text
    std::optional<std::string> after;  // main file afterwards
    bool sideKept;
  } cases[] = {
      {"only main", kOld, {}, kOld, kOld, false},
      {"rename lost", kOld, kNew, kNew, kNew, false},
      {"rename lost, no main yet", {}, kNew, kNew, kNew, false},
      {"side cut to four bytes", kOld, "<?xm", kOld, kOld, false},
      {"side cut inside a tag", kOld, kNew.substr(0, 20), kOld, kOld, false},
      {"side cut after the declaration", kOld, "<?xml?>\n", kOld, kOld, false},
      {"side zero-filled past the cut", kOld, kNew.substr(0, 30) + std::string(4096, '\0'), kOld,
       kOld, false},
      {"side empty", kOld, "", kOld, kOld, false},
      {"side malformed", kOld, "<?xml?><qDVR><a x=\"&#1\"/></qDVR>", kOld, kOld, false},
      {"side binary", kOld, "\x7F" "ELF\x02\x01\x01", kOld, kOld, false},
      {"side with trailing NULs", kOld, kNew + "\0\0"s, kNew + "\0\0"s, kNew + "\0\0"s, false},
      {"nothing", {}, {}, "Failed to open {main} - No such file or directory", {}, false},
      {"main empty", "", {}, "Failed - not xml content", "", false},
      {"main not xml", "<qDVR/>", {}, "Failed - not xml content", "<qDVR/>", false},
      {"main malformed", "<?xml?><qDVR>", {}, "unexpected end of data", "<?xml?><qDVR>", false},
      {"main malformed, side damaged", "<?xml?><qDVR>", "<?xm", "unexpected end of data",
       "<?xml?><qDVR>", true},
  };
  // Both files are removed first, so each case starts from exactly its own main and side contents.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(path("core.xml"));
    fs::remove(path("core.xml.pending"));
    if (c.main) put("core.xml", *c.main);
    if (c.side) put("core.xml.pending", *c.side);

    std::string result;
    try {
      result = readXmlFile(path("core.xml"));
    } catch (const std::runtime_error& e) {
      result = e.what();
    }
    std::string expected = c.result;
    // "{main}" is replaced by the main file's full path, 6 being the placeholder's length.
    if (const auto at = expected.find("{main}"); at != std::string::npos)
      expected.replace(at, 6, path("core.xml"));
    EXPECT_EQ(result, expected);
    EXPECT_EQ(get("core.xml"), c.after);
    EXPECT_EQ(fs::exists(path("core.xml.pending")), c.sideKept);
  }
}

TEST_F(FileStoreTest, AnUnreadableSideFileFallsBackToTheMainFile) {
  put("core.xml", kOld);
  // A directory at the side path exists but cannot be read as a file, so the reader falls back to
  // the main file.
  fs::create_directory(path("core.xml.pending"));
  EXPECT_EQ(readXmlFile(path("core.xml")), kOld);
}

TEST_F(FileStoreTest, OutsideInputEndsInTheParserMessage) {
  struct Case {
    const char* what;
    std::string content;
    const char* result;  // nullptr: the content comes back
  } cases[] = {
      {"huge attribute", "<?xml?><qDVR v=\"" + std::string(4 << 20, 'v') + "\"/>", nullptr},
      {"entities", "<?xml?><qDVR v=\"&lt;&#x263A;&bogus;\"/>", nullptr},
      {"reference without ;", "<?xml?><qDVR v=\"&#9731\"/>", "expected ;"},
      {"deep nesting", "<?xml?>" + repeat("<a>", 100000),
       "nesting too deep"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    put("core.xml", c.content);
    // With no expected message, the content must come back byte for byte; otherwise the parser's
    // own message must be the whole error text.
    if (c.result == nullptr) {
      EXPECT_EQ(readXmlFile(path("core.xml")), c.content);
    } else {
      EXPECT_EQ(errorOf([&] { readXmlFile(path("core.xml")); }), c.result);
    }
  }
}

TEST_F(FileStoreTest, BareNamesLiveInTheWorkingDirectory) {
  // The bare name resolves against the working directory, which is restored before the checks;
  // get() then reads through the fixture's full path to confirm where the file landed.
  const fs::path previous = fs::current_path();
  fs::current_path(dir_);
  writeXmlFile("core.xml", kNew);
  const std::string back = readXmlFile("core.xml");
  fs::current_path(previous);
  EXPECT_EQ(back, kNew);
  EXPECT_EQ(get("core.xml"), kNew);
}

}  // namespace
}  // namespace tl::core
