// What the checks of a plug-in file on both systems share: whether a part
// the image's headers describe lies within the file, and how a part that
// runs past its end is reported.
#ifndef KOLVANE1_SIM_OSTRACL_IMAGE_BOUNDS_H
#define KOLVANE1_SIM_OSTRACL_IMAGE_BOUNDS_H

#include <stdint.h>

#include <string>

namespace hostos {

// Whether [offset, offset + length) lies within a file of `size` bytes,
// without the sum overflowing.
inline bool Within(uint64_t offset, uint64_t length, uint64_t size) {
  return offset <= size && length <= size - offset;
}

inline std::string CutShort(const std::string& what, uint64_t end, uint64_t size) {
  return "the file is cut short: " + what + " ends at byte " + std::to_string(end) +
         ", but the file has " + std::to_string(size) + " bytes";
}

}  // namespace hostos

#endif  // KOLVANE1_SIM_OSTRACL_IMAGE_BOUNDS_H
