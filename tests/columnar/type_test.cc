/*
 * Checks how column types, fields and schemas compare, print themselves and copy with one change.
 * Type equality is deep, so each case changes one thing (a child's name, nullability, type or
 * metadata, a timezone, a scale, union codes or mode, a dictionary's index width or ordering) and
 * expects inequality.
 */
#include "columnar/type.h"

#include <gtest/gtest.h>

namespace columnar {
namespace {

TEST(TypeTest, DeepEqualityLooksAtChildNamesNullabilityAndMetadata) {
  auto base = list(field("item", int32()));
  EXPECT_TRUE(base->equals(*list(field("item", int32()))));
  EXPECT_FALSE(base->equals(*list(field("_item", int32()))));
  EXPECT_FALSE(base->equals(*list(field("item", int32(), false))));
  EXPECT_FALSE(base->equals(*list(field("item", int64()))));
  // Same child field, different list kind: the kind alone makes the types unequal.
  EXPECT_FALSE(base->equals(*large_list(field("item", int32()))));
  auto tagged = list(field("item", int32(), true, metadata({{"k", "v"}})));
  // Metadata on the child field is enough to break equality, unless it is empty.
  EXPECT_FALSE(base->equals(*tagged));
  // Absent and empty metadata are the same thing.
  EXPECT_TRUE(base->equals(*list(field("item", int32(), true, metadata({})))));

  EXPECT_FALSE(timestamp(TimeUnit::Milli, "UTC")->equals(*timestamp(TimeUnit::Milli)));
  EXPECT_FALSE(decimal128(38, 10)->equals(*decimal128(38, 9)));
  // Equal children with different union type codes (0 versus 5) still differ.
  EXPECT_FALSE(dense_union({field("a", int8())}, {0})
                   ->equals(*dense_union({field("a", int8())}, {5})));
  EXPECT_FALSE(
      dense_union({field("a", int8())})->equals(*sparse_union({field("a", int8())})));
  EXPECT_FALSE(map(utf8(), int32(), true)->equals(*map(utf8(), int32(), false)));
  EXPECT_FALSE(dictionary(int8(), utf8())->equals(*dictionary(int16(), utf8())));
  // The third argument is what to_string prints as "ordered" below.
  EXPECT_FALSE(dictionary(int8(), utf8(), true)->equals(*dictionary(int8(), utf8())));
}

TEST(TypeTest, SchemaEqualityAndLookup) {
  auto a =
      schema({field("x", int64(), false), field("y", utf8())}, metadata({{"m", "1"}}));
  auto b = schema({field("x", int64(), false), field("y", utf8())});
  EXPECT_FALSE(a->equals(*b));
  // Without metadata checking, the schema-level metadata is the only difference and is ignored.
  EXPECT_TRUE(a->equals(*b, /*check_metadata=*/false));
  EXPECT_EQ(a->field_index("y"), 1);
  // A name with no field gives -1, not an error.
  EXPECT_EQ(a->field_index("z"), -1);
  EXPECT_EQ(a->metadata()->find("m"), "1");
}

TEST(TypeTest, ToStringIsReadable) {
  const std::pair<TypePtr, std::string> cases[] = {
      {int64(), "int64"},
      {decimal128(38, 10), "decimal128(38, 10)"},
      {timestamp(TimeUnit::Micro, "UTC"), "timestamp[us, tz=UTC]"},
      {list(field("_item", utf8())), "list<_item: utf8>"},
      {struct_({field("a", int32(), false), field("b", boolean())}),
       "struct<a: int32 not null, b: bool>"},
      {dense_union({field("i", int64()), field("s", utf8())}, {0, 3}),
       "dense_union<i: int64=0, s: utf8=3>"},
      {dictionary(int32(), utf8(), true),
       "dictionary<values=utf8, indices=int32, ordered>"},
      {fixed_size_list(float32(), 3), "fixed_size_list<item: float32>[3]"},
  };
  for (const auto& [type, text] : cases) EXPECT_EQ(type->to_string(), text);
}

TEST(TypeTest, FieldCopiesChangeOneThing) {
  auto f = field("a", int32(), true, metadata({{"k", "v"}}));
  EXPECT_EQ(f->with_name("b")->name(), "b");
  EXPECT_FALSE(f->with_nullable(false)->nullable());
  // Changing nullability leaves the metadata as it was.
  EXPECT_EQ(f->with_nullable(false)->metadata(), f->metadata());
  EXPECT_TRUE(f->with_type(int64())->type()->equals(*int64()));
  // Passing null drops the metadata entirely.
  EXPECT_EQ(f->with_metadata(nullptr)->metadata(), nullptr);
}

}  // namespace
}  // namespace columnar
