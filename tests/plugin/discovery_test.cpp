// Which files are plug-ins and the order they load in, on real directories.
#include "plugin/discovery.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/test_core.h"

namespace tl::core {
namespace {

namespace fs = std::filesystem;

// Besides both plug-in folders, an unrelated folder holds the symlink targets, so link.so points
// outside the scanned folders.
TEST(Discovery, CandidatesAndTheirOrder) {
  const fs::path base = test::makeTempDir();
  const fs::path prot = base / "protected-plugins", plain = base / "plugins", elsewhere = base / "elsewhere";
  for (const auto& d : {prot, plain, elsewhere}) fs::create_directory(d);
  // Only b.so and dup.so are expected back from here; the upper-case suffix, the bare ".so",
  // LogPI.so, notes.txt and the versioned lib.so.1 are all left out.
  for (const char* name : {"b.so", "dup.so", "x.SO", ".so", "LogPI.so", "notes.txt", "lib.so.1"})
    test::writeWholeFile(prot / name, "");
  // This dup.so loses to the protected copy of the same name, as the expected list shows.
  for (const char* name : {"A.so", "dup.so", "c.so", "kDVRpi_z.so"}) test::writeWholeFile(plain / name, "");
  // A directory named like a plug-in is not returned.
  fs::create_directory(plain / "d.so");
  test::writeWholeFile(elsewhere / "real", "");
  fs::create_symlink(elsewhere / "real", plain / "link.so");
  // A link to an existing file counts; a dangling one does not.
  fs::create_symlink(elsewhere / "missing", plain / "dangling.so");

  std::vector<std::string> got;
  for (const auto& p : findPlugins(base)) got.push_back(p.lexically_relative(base).string());
  // The kDVRpi name comes first; the rest follow by case-folded name whichever folder they are in,
  // so A sorts before b.
  const std::vector<std::string> expected = {"plugins/kDVRpi_z.so", "plugins/A.so",   "protected-plugins/b.so",
                                             "plugins/c.so",        "protected-plugins/dup.so", "plugins/link.so"};
  EXPECT_EQ(got, expected);
  fs::remove_all(base);
}

TEST(Discovery, MissingFoldersGiveNothing) {
  const fs::path base = test::makeTempDir();
  EXPECT_TRUE(findPlugins(base).empty());
  test::writeWholeFile(base / "plugins", "not a folder");
  EXPECT_TRUE(findPlugins(base).empty());
  fs::remove_all(base);
}

TEST(Discovery, LoadOrderIsAStrictOrder) {
  const fs::path k1 = "/x/kDVRpi1.so", k2 = "/kDVRpi/dir/a.so", a = "/p/a.so", bigA = "/q/A.so", b = "/p/B.so";
  EXPECT_TRUE(pluginLoadOrderLess(k1, a));
  EXPECT_TRUE(pluginLoadOrderLess(k2, b));  // the marker anywhere in the path counts
  EXPECT_FALSE(pluginLoadOrderLess(a, k1));
  EXPECT_FALSE(pluginLoadOrderLess(k1, k1));  // irreflexive, even with the marker
  EXPECT_FALSE(pluginLoadOrderLess(k1, k2) && pluginLoadOrderLess(k2, k1));
  EXPECT_TRUE(pluginLoadOrderLess(a, b));
  EXPECT_FALSE(pluginLoadOrderLess(a, bigA));  // equal names under case folding
  EXPECT_FALSE(pluginLoadOrderLess(bigA, a));
}

}  // namespace
}  // namespace tl::core
