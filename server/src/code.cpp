#include "server/src/code.h"

#include <openssl/rand.h>

#include <stdexcept>

namespace regserver {

std::string new_registration_code() {
  static constexpr char kAlphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  unsigned char bytes[10];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("random source failed");

  std::string code;
  unsigned bits = 0, acc = 0;
  int groups = 0;
  for (unsigned char b : bytes) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      code.push_back(kAlphabet[(acc >> bits) & 31]);
      if (code.size() % 5 == 4 && ++groups < 4) code.push_back('-');
    }
  }
  return code;
}

}  // namespace regserver
