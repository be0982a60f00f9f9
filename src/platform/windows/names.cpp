#include "platform/names.h"

namespace kardo::platform {

// Names there may differ in case, short forms and links and still reach one
// file; runs keep to their order.
bool reach_of(const char*, NameReach&) noexcept { return false; }

}  // namespace kardo::platform
