// dvrcore: the core process. Started by the parent daemon with the number of an
// inherited sequenced-packet socket; exits 0 after a normal stop or help,
// 1 when its own executable cannot be found, 2 when start-up fails.
#include <filesystem>
#include <iostream>

#include "core/command_line.h"
#include "core/dvr_core.h"

int main(int argc, char** argv) {
  using namespace tl::core;
  const CommandLine args = parseCommandLine(argc, argv);
  if (args.help) {
    std::cerr << "core version " << kProductVersion << std::endl;
    std::cerr << "Usage: " << (argc > 0 ? argv[0] : "dvrcore") << " <pipe>" << std::endl;
    return 0;
  }

  std::error_code ec;
  const auto exe = std::filesystem::canonical("/proc/self/exe", ec);
  if (ec) {
    std::cerr << "failed to find canonical path" << std::flush;
    return 1;
  }

  auto* dvrCore = new DvrCore(exe.string());
  setCore(dvrCore);
  if (!dvrCore->Init(args.pipeFd)) {
    std::cerr << "failed to initialize core" << std::endl;
    return 2;  // exits at once; the object is left to the process's end
  }
  dvrCore->Run();
  delete dvrCore;
  setCore(nullptr);
  return 0;
}
