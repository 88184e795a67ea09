#include "reflow/string_store.h"

#include <gtest/gtest.h>

#include <functional>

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
