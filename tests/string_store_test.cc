#include "reflow/text/string_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace reflow {
namespace {

// The RunError number that f raises, or 0 when it returns.
int error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const RunError& e) {
    return e.number;
  }
  return 0;
}

TEST(StringStoreTest, CostsTwoBytesMoreRoundedToEven) {
  EXPECT_EQ(StringStore::cost(0), 0);
  EXPECT_EQ(StringStore::cost(1), 4);
  EXPECT_EQ(StringStore::cost(2), 4);
  EXPECT_EQ(StringStore::cost(3), 6);
  EXPECT_EQ(StringStore::cost(32767), 32770);
}

// With a 12-character name a text of 20,500 characters still takes a CR LF
// insertion anywhere, and one of 20,501 characters takes it nowhere.
TEST(StringStoreTest, InsertionFitsUpTo20500CharactersWithA12CharacterName) {
  for (int k : {0, 1, 2, 10250, 10251, 20499, 20500}) {
    StringStore store;
    store.take_name(12);
    store.take_text(20500);
    EXPECT_EQ(error_of([&] { store.insert_line_end(20500, k); }), 0) << k;
    EXPECT_EQ(store.free_room(), store_capacity - 14 - StringStore::cost(20502));
  }
  for (int k : {0, 1, 2, 10250, 10251, 20500, 20501}) {
    StringStore store;
    store.take_name(12);
    store.take_text(20501);
    EXPECT_EQ(error_of([&] { store.insert_line_end(20501, k); }), out_of_string_space)
        << k;
    // A failed charge changes no account.
    EXPECT_EQ(store.free_room(), store_capacity - 14 - StringStore::cost(20501));
  }
}

// What an edit holds at its peak, the old text included, as the pieces are
// made in order: each result takes its room while its operands are still
// held, and the operands are released after it.
int cost(int n) {
  return StringStore::cost(n);
}
enum class Edit { drop, join, insert, cut };
struct EditCase {
  Edit kind;
  int len;
  int at;   // the deleted position, the CR joined, the position CR LF
            // follows, or the characters cut
  int cut;  // join_cut, for a join
};
int peak_of(const EditCase& e) {
  const int len = e.len;
  switch (e.kind) {
    case Edit::drop:  // left part, right part, their join
      return cost(len) + cost(e.at - 1) + cost(len - e.at) + cost(len - 1);
    case Edit::join: {  // left part with the space, right part, their join
      int rest = len - e.at - e.cut + 1;
      return cost(len) + std::max(cost(e.at - 1) + cost(e.at),
                                  cost(e.at) + cost(rest) + cost(e.at + rest));
    }
    case Edit::insert:  // left part, then with CR, then with LF, then all
      return cost(len) + std::max({cost(e.at) + cost(1) + cost(e.at + 1),
                                   cost(e.at + 1) + cost(1) + cost(e.at + 2),
                                   cost(e.at + 2) + cost(len - e.at) + cost(len + 2)});
    case Edit::cut:
      return cost(len) + cost(len - e.at);
  }
  return 0;
}
int length_after(const EditCase& e) {
  switch (e.kind) {
    case Edit::drop:
      return e.len - 1;
    case Edit::join:
      return e.len - e.cut + 1;
    case Edit::insert:
      return e.len + 2;
    case Edit::cut:
      return e.len - e.at;
  }
  return 0;
}
void charge(StringStore& store, const EditCase& e) {
  switch (e.kind) {
    case Edit::drop:
      store.delete_char(e.len, e.at);
      break;
    case Edit::join:
      store.join_line_end(e.len, e.at, e.cut);
      break;
    case Edit::insert:
      store.insert_line_end(e.len, e.at);
      break;
    case Edit::cut:
      store.cut_end(e.len, e.at);
      break;
  }
}
std::string describe(const EditCase& e) {
  static const char* const kinds[] = {"deletion at ", "join at ", "insertion after ",
                                      "cut of "};
  return kinds[static_cast<int>(e.kind)] + std::to_string(e.at) + " in a text of " +
         std::to_string(e.len) +
         (e.kind == Edit::join ? ", cut " + std::to_string(e.cut) : std::string());
}

// Every kind of edit at its ends and deep in the text, in texts of both
// parities, since the rounding of each piece moves the peak by two bytes.
std::vector<EditCase> edits_near_the_limit() {
  std::vector<EditCase> cases;
  for (int len : {15000, 15001, 20500}) {
    for (int p : {1, 2, 7501, 7502, len - 1, len})
      cases.push_back({Edit::drop, len, p, 0});
    for (int cut : {2, 3}) {
      for (int i : {1, 2, 7501, 7502, len - cut, len - cut + 1}) {
        cases.push_back({Edit::join, len, i, cut});
      }
    }
    for (int k : {0, 1, 7501, 7502, len - 1, len})
      cases.push_back({Edit::insert, len, k, 0});
    for (int trim : {1, 2}) cases.push_back({Edit::cut, len, trim, 0});
  }
  return cases;
}

// The name takes all the room but what the edit needs at its peak: the edit
// fits, and the text then holds exactly the room of its new length. Two bytes
// less, and it fails without changing an account. So much room is taken that
// the store follows the edit step by step.
TEST(StringStoreTest, EachEditFitsExactlyTheRoomOfItsPeak) {
  for (const EditCase& e : edits_near_the_limit()) {
    SCOPED_TRACE(describe(e));
    const int name = store_capacity - peak_of(e) - 2;  // costs name + 2
    ASSERT_GE(name, 2);
    ASSERT_LE(name + 2, max_text_length);
    {
      StringStore store;
      store.take_name(name);
      store.take_text(e.len);
      EXPECT_EQ(error_of([&] { charge(store, e); }), 0);
      EXPECT_EQ(store.free_room(), store_capacity - cost(name) - cost(length_after(e)));
    }
    {
      StringStore store;
      store.take_name(name + 2);
      store.take_text(e.len);
      const int before = store.free_room();
      EXPECT_EQ(error_of([&] { charge(store, e); }), out_of_string_space);
      EXPECT_EQ(store.free_room(), before);
    }
  }
}

// With twice the text and 14 bytes free, or more, every edit fits (the
// largest peak, an insertion's, needs 2 bytes less), so the store may skip
// the steps; it must still charge the new length.
TEST(StringStoreTest, EditsWithRoomToSpareChargeTheirNewLength) {
  for (const EditCase& e : edits_near_the_limit()) {
    for (int spare : {0, 2}) {
      SCOPED_TRACE(describe(e) + ", spare " + std::to_string(spare));
      const int name = store_capacity - cost(e.len) - (2 * e.len + 14) - spare - 2;
      StringStore store;
      store.take_name(name);
      store.take_text(e.len);
      EXPECT_EQ(error_of([&] { charge(store, e); }), 0);
      EXPECT_EQ(store.free_room(), store_capacity - cost(name) - cost(length_after(e)));
    }
  }
}

// A join needs join_cut characters from its CR on: with room to spare, and
// with just the room for the left part and its space, the right part's
// negative count is refused.
TEST(StringStoreTest, JoinPastTheEndIsAnIllegalCall) {
  const int len = 15000;
  for (int free : {40000, 2 * len + 12}) {
    for (int cut : {2, 3}) {
      SCOPED_TRACE(std::to_string(free) + " bytes free, cut " + std::to_string(cut));
      StringStore store;
      store.take_name(store_capacity - cost(len) - free - 2);
      store.take_text(len);
      ASSERT_EQ(store.free_room(), free);
      EXPECT_EQ(error_of([&] { store.join_line_end(len, len - cut + 2, cut); }),
                illegal_function_call);
      EXPECT_EQ(store.free_room(), free);
    }
  }
}

TEST(StringStoreTest, LongestTextLoadsButTakesNoEdit) {
  StringStore store;
  store.take_name(12);
  ASSERT_EQ(error_of([&] { store.take_text(max_text_length); }), 0);
  int len = max_text_length;
  EXPECT_EQ(error_of([&] { store.delete_char(len, 1); }), out_of_string_space);
  EXPECT_EQ(error_of([&] { store.join_line_end(len, 100, 2); }), out_of_string_space);
  EXPECT_EQ(error_of([&] { store.insert_line_end(len, 100); }), out_of_string_space);
  EXPECT_EQ(error_of([&] { store.cut_end(len, 1); }), out_of_string_space);
}

TEST(StringStoreTest, LoadRefusesWhatNoPositionHolds) {
  StringStore store;
  EXPECT_EQ(error_of([&] { store.take_text(32768); }), overflow);
  EXPECT_EQ(error_of([&] { store.take_name(40000); }), overflow);
}

// A long name leaves less room: the load itself can run out.
TEST(StringStoreTest, NameAndTextShareTheRoom) {
  StringStore store;
  store.take_name(30000);  // holds 30,002 bytes
  EXPECT_EQ(error_of([&] { store.take_text(31527); }), out_of_string_space);
  EXPECT_EQ(error_of([&] { store.take_text(31526); }), 0);
  EXPECT_EQ(store.free_room(), 0);
}

TEST(StringStoreTest, CutNeedsTrimCharacters) {
  struct Case {
    int len, trim, error;
  } cases[] = {
      {0, 1, illegal_function_call},
      {1, 2, illegal_function_call},
      {1, 1, 0},
      {2, 2, 0},
      {10, 2, 0},
  };
  for (const Case& c : cases) {
    StringStore store;
    store.take_text(c.len);
    EXPECT_EQ(error_of([&] { store.cut_end(c.len, c.trim); }), c.error)
        << c.len << " " << c.trim;
  }
}

TEST(StringStoreTest, ToPositionKeeps16BitValues) {
  EXPECT_EQ(to_position(32767), 32767);
  EXPECT_EQ(to_position(-32768), -32768);
  EXPECT_EQ(error_of([] { to_position(32768); }), overflow);
  EXPECT_EQ(error_of([] { to_position(-32769); }), overflow);
}

}  // namespace
}  // namespace reflow
