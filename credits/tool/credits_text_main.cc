// Writes the credits text of the embedded document, as getSerializedCredits()
// gives it, to the file named by its argument: the build embeds it so that a
// start hands the core its credits without parsing the document again.

#include <cstdio>
#include <fstream>
#include <string>

#include "credits/credits.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT\n", argv[0]);
    return 2;
  }
  velkor::credits::registerLicenseTypes();
  const std::string text = velkor::credits::serializeCredits(velkor::credits::internalGetCredits());
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) {
    std::fprintf(stderr, "%s: could not write %s\n", argv[0], argv[1]);
    return 1;
  }
  return 0;
}
