/*
 * Tests Registry on its own: which names and references it accepts, how names belong to the
 * connection that added them, the per-connection and overall limits, and how namesFrom orders and
 * pages names under a byte budget. Each test builds its own Registry, so no state is shared
 * between tests.
 */
#include "registryd/registry.h"

#include <gtest/gtest.h>

#include <string>

#include "base/wire_coding.h"
#include "platform/limits.h"
#include "platform/status.h"

namespace platform {
namespace {

// An object reference with the given id; tests compare what find returns against it.
WireReference object(uint32_t id) { return WireReference{REFERENCE_OBJECT, id, 0x1234}; }

// Builds a name of `count` copies of one UTF-16 code unit, so the length cases below count code
// units, not characters.
String16 units(size_t count, char16_t unit = u'a') { return String16(std::u16string(count, unit)); }

// `prefix` followed by `number` in decimal. Appended rather than written as
// "n" + std::to_string(i), which g++ 12 at -O3 falsely reports as -Wrestrict.
String16 numbered(std::string prefix, size_t number) {
  prefix += std::to_string(number);
  return String16(prefix.c_str());
}

TEST(RegistryTest, NameRulesAtTheirEdges) {
  struct Case {
    const char* what;
    String16 name;
    bool valid;
  };
  // Each rule is tested on both sides: NAME_MAX_UNITS units pass and one more fails, U+001F and
  // U+007F fail while U+0080 passes, and a surrogate pair is two units that pass.
  const Case cases[] = {
      {"empty", String16(), false},
      {"one unit", units(1), true},
      {"NAME_MAX_UNITS units", units(NAME_MAX_UNITS), true},
      {"one unit too many", units(NAME_MAX_UNITS + 1), false},
      {"U+0000", String16(std::u16string_view(u"a\0b", 3)), false},
      {"U+001F", String16(u"a\u001Fb"), false},
      {"U+007F", String16(u"a\u007Fb"), false},
      {"space and punctuation", String16(u" a.b/c:d "), true},
      {"U+0080, just past DEL", String16(u"\u0080"), true},
      {"non-ASCII", String16("caf\xc3\xa9-\xe6\x97\xa5"), true},
      {"a surrogate pair", String16(u"\U0001F600"), true},
  };
  for (const Case& c : cases) {
    // A fresh registry per case, so a valid name from an earlier case cannot make a later add fail
    // as taken.
    Registry registry;
    EXPECT_EQ(isValidServiceName(c.name), c.valid) << c.what;
    // An invalid name makes add return STATUS_BAD_NAME and leaves the registry empty, as checked
    // next.
    EXPECT_EQ(registry.add(c.name, object(1), 1), c.valid ? STATUS_OK : STATUS_BAD_NAME) << c.what;
    EXPECT_EQ(registry.size(), c.valid ? 1u : 0u) << c.what;
  }
}

TEST(RegistryTest, OnlyObjectReferencesAreRegistered) {
  Registry registry;
  // Neither the default reference nor one whose first field is 7 is accepted.
  EXPECT_EQ(registry.add(String16("a"), WireReference{}, 1), STATUS_BAD_VALUE);
  EXPECT_EQ(registry.add(String16("a"), WireReference{7, 1, 1}, 1), STATUS_BAD_VALUE);
  EXPECT_EQ(registry.size(), 0u);
}

TEST(RegistryTest, NamesBelongToTheirConnection) {
  Registry registry;
  const String16 name("alpha");
  ASSERT_EQ(registry.add(name, object(1), 1), STATUS_OK);
  // Another connection is refused with STATUS_NAME_TAKEN, and the first reference stays in place.
  EXPECT_EQ(registry.add(name, object(2), 2), STATUS_NAME_TAKEN);
  EXPECT_EQ(registry.find(name), object(1));

  // The holder may register again, which replaces the reference.
  EXPECT_EQ(registry.add(name, object(3), 1), STATUS_OK);
  EXPECT_EQ(registry.find(name), object(3));
  EXPECT_EQ(registry.size(), 1u);

  // A remove by a connection that does not hold the name and a remove of an unknown name both
  // return STATUS_NOT_OWNER.
  EXPECT_EQ(registry.remove(name, 2), STATUS_NOT_OWNER);
  EXPECT_EQ(registry.remove(String16("missing"), 1), STATUS_NOT_OWNER);
  EXPECT_EQ(registry.remove(name, 1), STATUS_OK);
  // find returns a default WireReference for a name that is not held.
  EXPECT_EQ(registry.find(name), WireReference{});
  // Given up, it is free for anyone.
  EXPECT_EQ(registry.add(name, object(4), 2), STATUS_OK);
}

TEST(RegistryTest, RemoveAllTakesOnlyThatConnectionsNames) {
  Registry registry;
  ASSERT_EQ(registry.add(String16("b"), object(1), 1), STATUS_OK);
  ASSERT_EQ(registry.add(String16("a"), object(2), 1), STATUS_OK);
  ASSERT_EQ(registry.add(String16("c"), object(3), 2), STATUS_OK);
  ASSERT_EQ(registry.remove(String16("b"), 1), STATUS_OK);
  ASSERT_EQ(registry.add(String16("b"), object(4), 1), STATUS_OK);

  // "b" was given up and then added again, yet it appears once, and connection 2's "c" stays.
  EXPECT_EQ(registry.removeAll(1), (std::vector<String16>{String16("a"), String16("b")}));
  EXPECT_EQ(registry.find(String16("a")), WireReference{});
  EXPECT_EQ(registry.find(String16("c")), object(3));
  EXPECT_EQ(registry.size(), 1u);
  EXPECT_TRUE(registry.removeAll(1).empty());
  // The per-connection count went with the names.
  EXPECT_EQ(registry.add(String16("a"), object(5), 2), STATUS_OK);
}

// First fills connection 1 to its limit, then spreads names over further connections until the
// registry holds REGISTRY_MAX_NAMES.
TEST(RegistryTest, LimitsPerConnectionAndInAll) {
  Registry registry;
  for (size_t i = 0; i < REGISTRY_MAX_NAMES_PER_CONNECTION; ++i) {
    ASSERT_EQ(registry.add(numbered("n", i), object(1), 1), STATUS_OK);
  }
  EXPECT_EQ(registry.add(String16("one more"), object(1), 1), STATUS_LIMIT_REACHED);
  // Replacing a held name is not a new name.
  EXPECT_EQ(registry.add(String16("n0"), object(2), 1), STATUS_OK);

  // Names are prefixed with the owner and a slash, so they never clash with connection 1's "n0",
  // "n1" and so on. The inner loop stops at whichever limit comes first.
  for (ConnectionId owner = 2; registry.size() < REGISTRY_MAX_NAMES; ++owner) {
    for (size_t i = 0;
         i < REGISTRY_MAX_NAMES_PER_CONNECTION && registry.size() < REGISTRY_MAX_NAMES; ++i) {
      ASSERT_EQ(registry.add(numbered(std::to_string(owner) + "/", i), object(1), owner),
                STATUS_OK);
    }
  }
  // With the registry at REGISTRY_MAX_NAMES, a new name is refused with STATUS_LIMIT_REACHED.
  EXPECT_EQ(registry.add(String16("newcomer"), object(1), 99), STATUS_LIMIT_REACHED);
}

TEST(RegistryTest, ListsInCodeUnitOrderAndPages) {
  Registry registry;
  // Code-unit order: upper case before lower case, U+00E9 after ASCII, and a
  // surrogate (U+D83D) before U+FFFD although its code point is higher.
  const String16 sorted[] = {String16("B"),       String16("a"),           String16("ab"),
                             String16(u"\u00E9"), String16(u"\U0001F600"), String16(u"\uFFFD")};
  // Names are added in reverse, so the ordered results below come from namesFrom's sorting and not
  // from insertion order.
  for (size_t i = std::size(sorted); i-- > 0;) ASSERT_EQ(registry.add(sorted[i], object(1), 1), 0);

  EXPECT_EQ(registry.namesFrom(0, PARCEL_MAX_BYTES),
            std::vector<String16>(std::begin(sorted), std::end(sorted)));
  EXPECT_EQ(registry.namesFrom(4, PARCEL_MAX_BYTES), (std::vector<String16>{sorted[4], sorted[5]}));
  // A start at or past the number of names gives an empty page.
  EXPECT_TRUE(registry.namesFrom(6, PARCEL_MAX_BYTES).empty());
  EXPECT_TRUE(registry.namesFrom(1000, PARCEL_MAX_BYTES).empty());

  // Each of these names takes 8 bytes encoded; a budget of 23 holds two.
  EXPECT_EQ(stringBytes(String16("ab").size()), 8u);
  EXPECT_EQ(stringBytes(String16("abc").size()), 12u);
  // Starting at index 1, "a" and "ab" take 8 bytes each, 16 in all; "é" would bring the total to
  // 24, which is more than 23. With a budget of 24, all three fit.
  EXPECT_EQ(registry.namesFrom(1, 23), (std::vector<String16>{sorted[1], sorted[2]}));
  EXPECT_EQ(registry.namesFrom(1, 24).size(), 3u);
  // A budget of 7 is below the 8 bytes of the first name, so no name is returned, not even part of
  // one.
  EXPECT_TRUE(registry.namesFrom(0, 7).empty());
}

}  // namespace
}  // namespace platform
