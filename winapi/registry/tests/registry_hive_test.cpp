/*
 * Tests hive_parse and hive_serialize against an in-memory sample tree and against hand-built
 * files. sample_hive holds nested keys, a default value, an empty value and a non-ASCII key name.
 * The sample is round-tripped, cut short at every length and corrupted at every byte. Bytes writes
 * files field by field, starting with the magic, to reproduce each malformation the parser must
 * reject, including nesting one level past REGISTRY_MAX_DEPTH.
 */
#include "registry/registry_hive.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using winapi_internal::hive_parse;
using winapi_internal::hive_serialize;
using winapi_internal::RegistryKey;
using winapi_internal::RegistryValue;

namespace {

// The caller supplies the folded map key itself, so it must match fold_case of the name for the
// tree to look like a parsed one. The reference is taken before the pointer is moved into the map;
// it stays valid because the map owns the same heap object. An existing entry under that folded
// key is replaced.
RegistryKey& add_key(RegistryKey& parent, const std::u16string& name, const std::u16string& folded) {
    auto key = std::make_unique<RegistryKey>();
    key->name = name;
    RegistryKey& added = *key;
    parent.subkeys[folded] = std::move(key);
    return added;
}

RegistryKey sample_hive() {
    RegistryKey root;
    RegistryKey& software = add_key(root, u"SOFTWARE", u"software");
    RegistryKey& vdi = add_key(software, u"VDI", u"vdi");
    // The default value is stored under the empty name.
    vdi.values[u""] = RegistryValue{u"", 1, {'a', 0, 'b', 0}};
    vdi.values[u"state"] = RegistryValue{u"State", 4, {3, 0, 0, 0}};
    // A value with no data checks that a zero data length round-trips.
    vdi.values[u"empty"] = RegistryValue{u"Empty", 3, {}};
    add_key(root, u"Ключ", u"ключ");
    return root;
}

// Little-endian fields for building hive files by hand.
struct Bytes {
    // Filled in the constructor: gcc 12 takes the initializer list of a member's default for uninitialised.
    Bytes() {
        static const char MAGIC[] = "KTWHIVE1";
        data.assign(MAGIC, MAGIC + 8);
    }

    std::vector<uint8_t> data;
    Bytes& u16(uint16_t v) {
        data.push_back((uint8_t)v);
        data.push_back((uint8_t)(v >> 8));
        return *this;
    }
    Bytes& u32(uint32_t v) {
        for (int i = 0; i < 4; i++) {
            data.push_back((uint8_t)(v >> (8 * i)));
        }
        return *this;
    }
    // Writes a u16 unit count and then the units, with no check on the length. This is what lets
    // the cases below build names longer than the parser allows.
    Bytes& name(const std::u16string& n) {
        u16((uint16_t)n.size());
        for (char16_t c : n) {
            u16(c);
        }
        return *this;
    }
};

// The parsed tree is discarded; only success matters here.
bool parses(const std::vector<uint8_t>& bytes) {
    RegistryKey root;
    return hive_parse(bytes.data(), bytes.size(), root);
}

TEST(RegistryHive, RoundTripsKeysValuesAndCase) {
    RegistryKey hive = sample_hive();
    std::vector<uint8_t> bytes = hive_serialize(hive);
    RegistryKey parsed;
    ASSERT_TRUE(hive_parse(bytes.data(), bytes.size(), parsed));
    EXPECT_TRUE(parsed == hive);
    // The map is keyed by the folded name while the key keeps its original spelling.
    EXPECT_EQ(parsed.subkeys[u"software"]->name, u"SOFTWARE");
    // Serialising the parsed tree must give the identical bytes, which relies on the map ordering
    // both times.
    EXPECT_EQ(hive_serialize(parsed), bytes);
}

TEST(RegistryHive, EveryTruncationAndEveryByteFlipIsHandled) {
    std::vector<uint8_t> bytes = hive_serialize(sample_hive());
    // Every proper prefix fails, down to length 0, and a failed parse must leave the root empty.
    for (size_t length = 0; length < bytes.size(); length++) {
        RegistryKey root;
        EXPECT_FALSE(hive_parse(bytes.data(), length, root)) << "length " << length;
        EXPECT_TRUE(root.subkeys.empty() && root.values.empty());
    }
    // Corrupted bytes either fail or give a hive that writes back to a valid file; they never crash.
    for (size_t i = 0; i < bytes.size(); i++) {
        std::vector<uint8_t> flipped = bytes;
        // XOR with 0xA5 changes four bits of the byte, so every field gets a changed value.
        flipped[i] ^= 0xA5;
        RegistryKey root;
        if (hive_parse(flipped.data(), flipped.size(), root)) {
            // Whatever the parser accepts must serialise back into a file it accepts again.
            EXPECT_TRUE(parses(hive_serialize(root)));
        }
    }
}

TEST(RegistryHive, RejectsMalformedFiles) {
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    };
    std::vector<uint8_t> trailing = hive_serialize(sample_hive());
    trailing.push_back(0);
    // The wrong-magic case has 10 zero bytes after the magic: a u16 name length of 0 and two u32
    // counts of 0. With the right magic this would be a valid empty hive, so only the magic makes
    // it fail.
    const Case cases[] = {
        {"wrong magic", {'K', 'T', 'W', 'H', 'I', 'V', 'E', '2', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"named root", Bytes().name(u"root").u32(0).u32(0).data},
        {"trailing bytes", trailing},
        {"value data longer than the file", Bytes().name(u"").u32(1).name(u"v").u32(3).u32(0xFFFFFFFF).data},
        {"value count larger than the file", Bytes().name(u"").u32(0xFFFFFFFF).data},
        {"sub-key count larger than the file", Bytes().name(u"").u32(0).u32(0x7FFFFFFF).data},
        {"empty sub-key name", Bytes().name(u"").u32(0).u32(1).name(u"").u32(0).u32(0).data},
        {"separator in a key name", Bytes().name(u"").u32(0).u32(1).name(u"a\\b").u32(0).u32(0).data},
        {"key name over 255",
         Bytes().name(u"").u32(0).u32(1).name(std::u16string(256, u'k')).u32(0).u32(0).data},
        {"duplicate values",
         Bytes().name(u"").u32(2).name(u"V").u32(4).u32(0).name(u"v").u32(4).u32(0).u32(0).data},
        {"duplicate keys",
         Bytes().name(u"").u32(0).u32(2).name(u"K").u32(0).u32(0).name(u"k").u32(0).u32(0).data},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(parses(c.bytes)) << c.what;
    }
}

TEST(RegistryHive, NestingIsLimitedToTheRegistryDepth) {
    // Builds a root and levels nested keys named "k", each declaring one sub-key except the last.
    // For nested(512), the deepest key sits at depth 512 with no children and is accepted. For
    // 513, the key at depth 512 declares a child and is rejected. 100000 fails at that same point.
    auto nested = [](size_t levels) {
        Bytes b;
        b.name(u"").u32(0).u32(levels > 0 ? 1 : 0);
        for (size_t i = 1; i <= levels; i++) {
            b.name(u"k").u32(0).u32(i < levels ? 1 : 0);
        }
        return b.data;
    };
    EXPECT_TRUE(parses(nested(winapi_internal::REGISTRY_MAX_DEPTH)));
    EXPECT_FALSE(parses(nested(winapi_internal::REGISTRY_MAX_DEPTH + 1)));
    EXPECT_FALSE(parses(nested(100000)));
}

}  // namespace
