// The digest that tells a backup of the old text from any other file: a
// name beside the file can be planted, the bytes of the old text cannot be
// forged.
#ifndef REFLOW_FILE_DIGEST_H_
#define REFLOW_FILE_DIGEST_H_

#include <string>
#include <string_view>

namespace reflow {

// The SHA-256 digest of bytes, as 64 lower-case hex digits. Cannot fail.
std::string sha256_hex(std::string_view bytes);

}  // namespace reflow

#endif  // REFLOW_FILE_DIGEST_H_
