// readXmlFile over any main file and any side file: whatever an interrupted
// write, a damaged card or an outside hand left in the working directory.
#include <fuzzer/FuzzedDataProvider.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

#include "config/file_store.h"
#include "config/xml.h"
#include "fuzz_support.h"

using namespace tl::core;
using tl::core::fuzz::require;

namespace {

const std::string kName = "core.xml";
const std::string kPending = kName + std::string(kPendingSuffix);

void put(const std::string& path, const std::optional<std::string>& content) {
  ::unlink(path.c_str());
  if (content) std::ofstream(path, std::ios::binary | std::ios::trunc) << *content;
}

std::optional<std::string> get(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Whether `text` parses, and whether it then holds a root element.
std::optional<bool> parsedWithRoot(const std::string& text) {
  const auto doc = std::make_unique<XmlDocument>();
  try {
    parseXml(*doc, text.data(), text.size());
  } catch (const std::runtime_error&) {
    return std::nullopt;
  }
  return doc->first_node() != nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tl::core::fuzz::enterScratchDirectory();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const bool hasMain = input.ConsumeBool();
  const bool hasSide = input.ConsumeBool();
  std::optional<std::string> main, side;
  if (hasMain) main = input.ConsumeRandomLengthString(size);
  if (hasSide) side = input.ConsumeRemainingBytesAsString();
  put(kName, main);
  put(kPending, side);

  std::string result;
  try {
    result = readXmlFile(kName);
  } catch (const std::runtime_error&) {
    // Nothing usable: the main file is left as it was.
    require(get(kName) == main);
    return 0;
  }

  // A result is always one of the two files, whole and well formed, it is
  // what the main file now holds, and no side file is left behind.
  require(result == side || result == main);
  const std::optional<bool> hasRoot = parsedWithRoot(result);
  require(result.starts_with("<?xml") && hasRoot);
  // A side file cut right after its declaration still parses: only one with
  // a root element is a finished version.
  if (result != main) require(*hasRoot);
  require(get(kName) == result);
  require(!get(kPending));
  return 0;
}
