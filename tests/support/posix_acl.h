// The value of a system.posix_acl_access (or _default) attribute, in the
// kernel's own layout, without the ACL library: owner rw-, one named user
// with `user_perm`, group r--, mask rw-, other r--.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace test_support {

inline std::vector<char> posix_acl_value(uint32_t uid, unsigned user_perm)
{
    struct Entry {
        uint16_t tag;
        uint16_t perm;
        uint32_t id;
    };
    const uint32_t undefined = 0xFFFFFFFFu;
    const Entry entries[] = {{0x01, 6, undefined}, {0x02, static_cast<uint16_t>(user_perm), uid},
                             {0x04, 4, undefined}, {0x10, 6, undefined},
                             {0x20, 4, undefined}};
    std::vector<char> v(4 + sizeof entries);
    const uint32_t version = 2;
    memcpy(v.data(), &version, 4);
    memcpy(v.data() + 4, entries, sizeof entries);
    return v;
}

}  // namespace test_support
