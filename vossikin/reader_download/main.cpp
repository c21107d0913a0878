// vossikin-reader: installs or checks the reader model in ~/.veldmoran/models.
//   vossikin-reader            download (resumes an interrupted one)
//   vossikin-reader --check    is the model file in place (size only)?
//   vossikin-reader --verify   does its SHA-256 digest match?
#include <iostream>

#include "vk/reader_download/download.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return vk::reader_download::run_cli(args, std::cout, std::cerr);
}
