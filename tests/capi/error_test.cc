// The error record: indented text, context lines and combining two failures.
#include "src/adbc/error.h"

#include <gtest/gtest.h>

#include <string>

namespace adbc::error {
namespace {

// A component error with a text form and its own ADBC conversion, standing in
// for the client and transaction errors.
struct ComponentError {
  std::string text;
  Status status;
  const std::string& to_string() const { return text; }
};
// Converts through from_source with the component's own status, so the Combine test can expect the
// second error to keep its status (Io) and its text indented exactly as from_source indents it.
AdbcError to_adbc_error(const ComponentError& e) { return from_source(e.status, e); }

TEST(ErrorModel, IndentedText) {
  const std::pair<std::string, std::string> cases[] = {
      {"a\r\nb\n", "a\n    b"},     {"", ""},         {"one line", "one line"},
      {"a\n\nb", "a\n    \n    b"}, {"a\rb", "a\rb"},
  };
  // Each case pins one rule: a CR LF pair becomes a plain newline; every line after the first is
  // indented four spaces, even an empty one; a trailing newline is dropped; a lone CR is kept. For
  // example, "a\r\nb\n" becomes "a\n    b".
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(from_source(Status::Internal, text).message, expected) << text;
  }
  // An error built from text alone carries no vendor code, an all-zero SQLSTATE and no details.
  const AdbcError e = from_source(Status::InvalidArgument, std::string("x"));
  EXPECT_EQ(e.status, Status::InvalidArgument);
  EXPECT_EQ(e.vendor_code, 0);
  EXPECT_EQ(e.sqlstate, (std::array<char, 5>{}));
  EXPECT_FALSE(e.details.has_value());
}

TEST(ErrorModel, IoUsesTheOperatingSystemText) {
  const AdbcError e =
      io(util::IoError{util::IoError::Kind::Other, "Permission denied (os error 13)"});
  EXPECT_EQ(e.status, Status::Io);
  EXPECT_EQ(e.message, "Permission denied (os error 13)");
}

TEST(ErrorModel, ContextStacks) {
  Result<int> failed = util::Err{AdbcError::make(Status::Io, "first\n    detail")};
  // Each context label goes on a new first line and the older text moves under it. Indentation
  // does not build up: "    detail" stays at four spaces after both wraps. The status comes from
  // the innermost failure.
  Result<int> result = context(context(std::move(failed), "inner"), "outer");
  EXPECT_EQ(result.error().message, "outer\n    inner\n    first\n    detail");
  EXPECT_EQ(result.error().status, Status::Io);
  // A successful result passes through unchanged, and its label is never used.
  EXPECT_EQ(context(Result<int>(5), "unused").value(), 5);
}

TEST(ErrorModel, Combine) {
  using Second = util::Result<void, ComponentError>;
  const Second network = util::Err{ComponentError{"net down\nretry later", Status::Io}};

  // When both sides fail, the first message comes first, then a fixed joining sentence, then the
  // second error's indented text and a trailing newline. The status is taken from the first error.
  Result<int> both = combine(
      Result<int>(util::Err{AdbcError::make(Status::InvalidState, "first")}), network);
  EXPECT_EQ(both.error().message,
            "firstWhile the above error, another occured: net down\n    retry later\n");
  EXPECT_EQ(both.error().status, Status::InvalidState);

  // When only the second side fails, the result is that side's converted error, without the
  // joining sentence.
  Result<int> second_only = combine(Result<int>(1), network);
  EXPECT_EQ(second_only.error().status, Status::Io);
  EXPECT_EQ(second_only.error().message, "net down\n    retry later");

  // A default-constructed Second counts as success here, so the first value or error is returned
  // as it is.
  EXPECT_EQ(combine(Result<int>(1), Second()).value(), 1);
  Result<int> first_only = combine(
      Result<int>(util::Err{AdbcError::make(Status::Internal, "only")}), Second());
  EXPECT_EQ(first_only.error().message, "only");
}

}  // namespace
}  // namespace adbc::error
