// Writes the credits text of the embedded document, as getSerializedCredits()
// gives it, to the file named by its argument: the build embeds it so that a
// start hands the core its credits without parsing the document again.

#include <fstream>
#include <iostream>
#include <string>

#include "credits/credits.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: velkor_credits_text OUTPUT\n";
    return 2;
  }
  const std::string output = argv[1];
  velkor::credits::registerLicenseTypes();
  const std::string text = velkor::credits::serializeCredits(velkor::credits::internalGetCredits());
  std::ofstream out(output, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) {
    std::cerr << "velkor_credits_text: could not write " << output << "\n";
    return 1;
  }
  return 0;
}
