#include "extended_attributes.h"

#include <cerrno>
#include <cstring>
#include <string_view>
#include <sys/xattr.h>

#include "common/byte_order.h"

namespace kardo::platform {
namespace {

constexpr const char* kAclName = "system.posix_acl_access";

// The kernel's form: a 4-byte version, then 8-byte entries.
constexpr std::uint32_t kAclVersion = 2;
constexpr std::size_t kHeader = 4, kEntry = 8;
enum Tag : std::uint16_t { user_obj = 0x01, group_obj = 0x04, mask = 0x10, other = 0x20 };

bool well_formed(const AccessAcl& acl) {
  return acl.raw.size() > kHeader && (acl.raw.size() - kHeader) % kEntry == 0 &&
         load_u32(acl.raw.data()) == kAclVersion;
}

// The permission of the first entry with that tag, or -1.
int perm_of(const AccessAcl& acl, Tag tag) {
  for (std::size_t at = kHeader; at + kEntry <= acl.raw.size(); at += kEntry)
    if (load_u16(&acl.raw[at]) == tag) return load_u16(&acl.raw[at + 2]) & 07;
  return -1;
}

// An attribute's value; false when it has none or it cannot be read.
bool read_attribute(int fd, const char* name, std::vector<std::uint8_t>& value) {
  for (int tries = 0; tries < 4; ++tries) {
    const ssize_t size = ::fgetxattr(fd, name, nullptr, 0);
    if (size < 0) return false;
    value.resize(static_cast<std::size_t>(size));
    if (size == 0) return true;
    const ssize_t got = ::fgetxattr(fd, name, value.data(), value.size());
    if (got >= 0) {
      value.resize(static_cast<std::size_t>(got));
      return true;
    }
    if (errno != ERANGE) return false;  // grew meanwhile: ask again
  }
  return false;
}

// The names of fd's attributes, each ending in a NUL. A short list comes
// in one call, an empty one too.
std::vector<char> attribute_names(int fd, bool& failed) {
  failed = false;
  char first[256];
  const ssize_t small = ::flistxattr(fd, first, sizeof first);
  if (small == 0) return {};
  if (small > 0) {
    std::vector<char> names(first, first + small);
    if (names.back() != '\0') names.push_back('\0');
    return names;
  }
  if (errno != ERANGE) {
    failed = errno != ENOTSUP;
    return {};
  }
  std::vector<char> names;
  for (int tries = 0; tries < 4; ++tries) {
    const ssize_t size = ::flistxattr(fd, nullptr, 0);
    if (size <= 0) return {};
    names.resize(static_cast<std::size_t>(size));
    const ssize_t got = ::flistxattr(fd, names.data(), names.size());
    if (got >= 0) {
      names.resize(static_cast<std::size_t>(got));
      if (!names.empty() && names.back() != '\0') names.push_back('\0');
      return names;
    }
    if (errno != ERANGE) return {};
  }
  return {};
}

}  // namespace

AccessAcl read_access_acl(int fd) {
  AccessAcl acl;
  if (!read_attribute(fd, kAclName, acl.raw) || !well_formed(acl)) acl.raw.clear();
  return acl;
}

int owning_group_rights(const AccessAcl& acl) noexcept {
  if (!well_formed(acl)) return -1;
  const int group = perm_of(acl, group_obj);
  const int limit = perm_of(acl, mask);
  if (group < 0) return -1;
  return limit < 0 ? group : group & limit;
}

AccessAcl acl_for_copy(const AccessAcl& acl, bool other_group) {
  AccessAcl out = acl;
  if (!well_formed(out)) return out;
  const int others = perm_of(out, other);
  // As derived_mode: the source's group, if it may not read, counts among
  // the others of a file of another group.
  const bool group_reads = owning_group_rights(acl) >= 0 && (owning_group_rights(acl) & 04) != 0;
  for (std::size_t at = kHeader; at + kEntry <= out.raw.size(); at += kEntry) {
    const std::uint16_t tag = load_u16(&out.raw[at]);
    std::uint16_t perm = load_u16(&out.raw[at + 2]);
    if (tag == user_obj) perm |= 06;
    if (tag == group_obj && other_group) perm &= static_cast<std::uint16_t>(others < 0 ? 0 : others);
    if (tag == other && other_group && !group_reads) perm &= static_cast<std::uint16_t>(~04u);
    store_u16(&out.raw[at + 2], perm);
  }
  return out;
}

bool write_access_acl(int fd, const AccessAcl& acl) noexcept {
  return ::fsetxattr(fd, kAclName, acl.raw.data(), acl.raw.size(), 0) == 0;
}

bool remove_access_acl(int fd) noexcept {
  // Asked first: removing is refused on another user's file even when it
  // has nothing to remove.
  if (::fgetxattr(fd, kAclName, nullptr, 0) < 0 && (errno == ENODATA || errno == ENOTSUP)) return true;
  if (::fremovexattr(fd, kAclName) == 0) return true;
  return errno == ENODATA || errno == ENOTSUP;
}

SourceAttributes read_source_attributes(int fd) {
  SourceAttributes a;
  bool failed = false;
  a.names = attribute_names(fd, failed);
  bool has_acl = failed;  // not listed: asked for directly
  for (std::size_t at = 0; !has_acl && at < a.names.size();) {
    const std::string_view n(&a.names[at]);
    has_acl = n == kAclName;
    at += n.size() + 1;
  }
  if (has_acl) a.acl = read_access_acl(fd);
  return a;
}

void copy_extended_attributes(int from, const std::vector<char>& names, int to) {
  std::vector<std::uint8_t> value;
  for (std::size_t at = 0; at < names.size();) {
    const char* name = &names[at];
    const std::string_view n(name);
    at += n.size() + 1;
    if (n.substr(0, 7) == "system." || n.substr(0, 9) == "security.") continue;
    if (!read_attribute(from, name, value)) continue;
    if (::fsetxattr(to, name, value.data(), value.size(), 0) != 0) {
      // Not taken here (another file system, or a namespace the caller may
      // not write): the file is whole without it.
    }
  }
}

}  // namespace kardo::platform
