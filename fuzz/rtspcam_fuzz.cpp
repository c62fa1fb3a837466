// The camera example's readers of what a camera sends and of what a user
// types: the picture size and rate from any SPS, and the loggable form of any
// URL. An SPS that is read has a picture; a password parameter appended to any
// URL is never shown.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "rtspcam_sps.h"
#include "rtspcam_url.h"

using tl::core::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  rtspcam::SpsInfo info;
  if (rtspcam::readSps(data, size, info)) require(info.width > 0 && info.height > 0);

  const std::string url(reinterpret_cast<const char*>(data), size);
  // The appended parameter runs to the end, so the URL shown ends in a mask,
  // whatever came before it (an earlier secret may swallow it whole).
  require(rtspcam::loggableUrl(url + "?password=s3cr3tvalue").ends_with("=***"));
  return 0;
}
