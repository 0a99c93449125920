// velmora-server: entry point. Reads only --help and --version; everything else comes from the
// settings file in the root folder.
#include <cstdio>
#include <cstring>

namespace {
constexpr const char* kVersion = "Version 2019.08.16";
}

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("velmora-server %s\n", kVersion);
      return 0;
    }
    if (std::strcmp(argv[i], "--help") == 0) {
      std::printf(
          "usage: velmora-server [--help] [--version]\n"
          "The root folder is the common application-data folder plus \"Velmora Server\";\n"
          "set VELMORA_COMMON_APPDATA to choose another common application-data folder.\n");
      return 0;
    }
    std::fprintf(stderr, "velmora-server: unknown argument %s (see --help)\n", argv[i]);
    return 2;
  }
  std::printf("velmora-server %s\n", kVersion);
  return 0;
}
