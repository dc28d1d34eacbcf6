// The INI syntax as far as it decides which value a key gets and whether a
// text is readable, and re-reading into the same store.
#include "ini/store.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

namespace zelvar::ini {
namespace {

// One text to load and one key to look up afterwards. A key that is present but empty wants "",
// which differs from none: "roomId=" gives the first, a key found only in [room] the second.
struct ValueCase {
  // Becomes the last part of the test's name through the lambda given to INSTANTIATE_TEST_SUITE_P,
  // so it must be unique within the suite and hold only letters, digits and underscores.
  const char* name;
  std::string text;
  std::string key;
  std::optional<std::string> want;  // none: the key is not in the default section
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of ValueCase. Without it a failure would print the parameter as raw bytes.
void PrintTo(const ValueCase& c, std::ostream* os) { *os << c.name; }

class ValueTest : public ::testing::TestWithParam<ValueCase> {};

// Loads into a fresh store for each case, so no key can come from another one. The load is
// asserted first: after a refused text a wanted std::nullopt would match for the wrong reason.
TEST_P(ValueTest, ReadsDefaultSectionValue) {
  const ValueCase& c = GetParam();
  Store store;
  Status st = store.LoadText(c.text);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(store.Get(c.key), c.want);
}

// Several results depend on the order of steps. Comments are cut before quotes are removed, so
// "a;b" in double quotes becomes "a with its lone quote kept. A pair of quotes goes only if the
// same quote does not occur between them. Continued lines lose their indentation and are joined
// before anything is cut: "a \", "   b \" and " c # d" give "a b c # d", comment sign included.
// Placeholders are expanded again in their own results: %(a)s becomes %(b)s!, then %(c)s?!, then
// z?!.
INSTANTIATE_TEST_SUITE_P(
    Syntax, ValueTest,
    ::testing::Values(
        // Byte-order marks, line ends, white space, empty lines.
        ValueCase{"Utf8Bom", "\xEF\xBB\xBFroomId=1\n", "roomId", "1"},
        ValueCase{"Utf16BeBom", "\xFE\xFFroomId=1\n", "roomId", "1"},
        ValueCase{"Utf16LeBom", "\xFF\xFEroomId=1\n", "roomId", "1"},
        ValueCase{"BomOnlyAtStart", "a=1\n\xEF\xBB\xBFroomId=1\n", "roomId", std::nullopt},
        ValueCase{"CrLf", "a=0\r\nroomId=1\r\n", "roomId", "1"},
        ValueCase{"NoFinalNewline", "roomId=1", "roomId", "1"},
        ValueCase{"IndentedAndBlankLines", "\n \t\n   roomId = 1\n\n", "roomId", "1"},
        // Comments.
        ValueCase{"HashComment", "roomId=1\n# roomId=2\n", "roomId", "1"},
        ValueCase{"SemicolonComment", "roomId=1\n  ; roomId=2\n", "roomId", "1"},
        // Sections.
        ValueCase{"OtherSectionIgnored", "[room]\nroomId=1\n", "roomId", std::nullopt},
        ValueCase{"KeysBeforeSection", "roomId=1\n[room]\nroomId=2\n", "roomId", "1"},
        ValueCase{"NamedDefault", "[room]\nroomId=2\n[DEFAULT]\nroomId=3\n", "roomId", "3"},
        ValueCase{"DefaultIsCaseSensitive", "[default]\nroomId=3\n", "roomId", std::nullopt},
        ValueCase{"SectionNameNotTrimmed", "[ DEFAULT ]\nroomId=3\n", "roomId", std::nullopt},
        ValueCase{"TextAfterBracketIgnored", "[x]\n[DEFAULT] ; back\nroomId=3\n", "roomId", "3"},
        ValueCase{"NameUpToLastBracket", "[DEFAULT]]\nroomId=3\n", "roomId", std::nullopt},
        // Key names.
        ValueCase{"ColonSeparator", "roomId: 7\n", "roomId", "7"},
        ValueCase{"FirstSeparatorWins", "roomId:a=b\n", "roomId", "a=b"},
        ValueCase{"NameTrimmed", " \troomId \t= 7\n", "roomId", "7"},
        ValueCase{"NameWithInnerSpace", "room Id = 7\n", "room Id", "7"},
        ValueCase{"QuotedNameHoldsSeparators", "\"a=b:c\" = 7\n", "a=b:c", "7"},
        ValueCase{"BackquotedName", "`roomId`=7\n", "roomId", "7"},
        ValueCase{"QuotedNameNotTrimmed", "\" roomId \"=7\n", " roomId ", "7"},
        ValueCase{"NamesAreCaseSensitive", "RoomId=1\nroomid=2\n", "roomId", std::nullopt},
        ValueCase{"LastOccurrenceWins", "roomId=1\nroomId=2\n", "roomId", "2"},
        ValueCase{"LastWinsAcrossDefaultSections", "roomId=1\n[DEFAULT]\nroomId=2\n", "roomId",
                  "2"},
        // Plain values: trimming, inline comments, one pair of quotes.
        ValueCase{"EmptyValue", "roomId=\n", "roomId", ""},
        ValueCase{"ValueTrimmed", "roomId=  a b \t\r\n", "roomId", "a b"},
        ValueCase{"HashCutsValue", "roomId=abc # note\n", "roomId", "abc"},
        ValueCase{"SemicolonCutsValue", "roomId=abc;note\n", "roomId", "abc"},
        ValueCase{"OnlyComment", "roomId= ; note\n", "roomId", ""},
        ValueCase{"DoubleQuotesRemoved", "roomId=\"abc\"\n", "roomId", "abc"},
        ValueCase{"SingleQuotesRemoved", "roomId='abc'\n", "roomId", "abc"},
        ValueCase{"QuotesThenComment", "roomId = \"abc\" ; note\n", "roomId", "abc"},
        ValueCase{"QuotedSpacesKept", "roomId=\" abc \"\n", "roomId", " abc "},
        ValueCase{"OnlyOnePairRemoved", "roomId=\"\"abc\"\"\n", "roomId", "\"\"abc\"\""},
        ValueCase{"InnerQuoteKeepsPair", "roomId=\"a\"b\"\n", "roomId", "\"a\"b\""},
        ValueCase{"OtherQuoteInsideIsFine", "roomId=\"it's\"\n", "roomId", "it's"},
        ValueCase{"MismatchedQuotesKept", "roomId=\"abc'\n", "roomId", "\"abc'"},
        ValueCase{"LoneQuoteKept", "roomId=\"\n", "roomId", "\""},
        ValueCase{"CommentInsideQuotesCuts", "roomId=\"a;b\"\n", "roomId", "\"a"},
        // Literal values over several lines.
        ValueCase{"TripleQuotes", "roomId=\"\"\"a # b ; c\"\"\" tail\nx=1\n", "roomId",
                  "a # b ; c"},
        ValueCase{"TripleQuotesMultiline", "roomId = \"\"\"a \n  b=1\n[s]\n\"\"\"\nx=1\n",
                  "roomId", "a \n  b=1\n[s]\n"},
        ValueCase{"TripleQuotesCrLf", "roomId=\"\"\"a\r\nb\"\"\"\r\n", "roomId", "a\nb"},
        ValueCase{"Backquotes", "roomId=`x\n\"y\" ;z`\nroomId2=2\n", "roomId", "x\n\"y\" ;z"},
        ValueCase{"LinesAfterLiteralAreRead", "roomId=`x\ny`\nroomId=z\n", "roomId", "z"},
        // Continuation lines.
        ValueCase{"Continuation", "roomId = a \\\n   b \\\n c # d\ne=1\n", "roomId",
                  "a b c # d"},
        ValueCase{"ContinuationStopsAtEmptyLine", "roomId=a\\\n\nroomId2=b\n", "roomId", "a"},
        ValueCase{"ContinuationAtEnd", "roomId=a\\", "roomId", "a"},
        ValueCase{"ContinuedLinesAreNotKeys", "roomId=a\\\nroomId=b\n", "roomId", "aroomId=b"},
        // Placeholders.
        ValueCase{"Placeholder", "id=42\nroomId=r-%(id)s-%(id)s\n", "roomId", "r-42-42"},
        ValueCase{"PlaceholderDefinedLater", "roomId=%(id)s\nid=42\n", "roomId", "42"},
        ValueCase{"NestedPlaceholders", "a=%(b)s!\nb=%(c)s?\nc=z\nroomId=%(a)s\n", "roomId",
                  "z?!"},
        ValueCase{"UnknownPlaceholderKept", "roomId=%(nope)s-%(id)s\nid=1\n", "roomId",
                  "%(nope)s-1"},
        ValueCase{"NotPlaceholders", "roomId=%(id) %()s %(id)x 100%\nid=1\n", "roomId",
                  "%(id) %()s %(id)x 100%"},
        ValueCase{"PlaceholderInsideBrokenOne", "roomId=%(a%(id)s\nid=1\n", "roomId", "%(a1"},
        ValueCase{"PlaceholderFromOtherSectionIgnored", "[s]\nid=1\n[DEFAULT]\nroomId=%(id)s\n",
                  "roomId", "%(id)s"}),
    [](const ::testing::TestParamInfo<ValueCase>& p) { return std::string(p.param.name); });

// Inside [s], %(id)s finds the section's own "s" rather than the default "d", while %(host)s,
// absent from [s], falls back to the default "h". That fallback serves a placeholder in an
// existing section; asking for id in a section that does not exist gives none, although the
// default section has an id.
TEST(StoreTest, PlaceholdersPreferTheirOwnSection) {
  Store store;
  ASSERT_TRUE(store.LoadText("id=d\nhost=h\n[s]\nid=s\nv=%(id)s@%(host)s\n").ok());
  EXPECT_EQ(store.Get("s", "v"), "s@h");
  EXPECT_EQ(store.Get("s", "id"), "s");
  EXPECT_EQ(store.Get("nosuch", "id"), std::nullopt);
}

// The second text does not mention roomId, yet its value changes from 1 to 2. The store must
// therefore keep the value as written and expand it on reading; expanding while loading would
// freeze it at 1.
TEST(StoreTest, PlaceholdersExpandAgainstTheCurrentStore) {
  Store store;
  ASSERT_TRUE(store.LoadText("roomId=%(id)s\nid=1\n").ok());
  ASSERT_TRUE(store.LoadText("id=2\n").ok());
  EXPECT_EQ(store.Get("roomId"), "2");
}

// A text that must be refused. The wanted part starts with the line number, so these cases pin
// down where an error is reported as well as its kind.
struct ErrorCase {
  const char* name;
  std::string text;
  std::string want;  // part of the error text
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class ErrorTest : public ::testing::TestWithParam<ErrorCase> {};

// Searches for a part of the message, so wording after that part can change without breaking a
// case. The full message is printed on a mismatch.
TEST_P(ErrorTest, RefusesText) {
  const ErrorCase& c = GetParam();
  Store store;
  Status st = store.LoadText(c.text);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.message().find(c.want), std::string::npos) << st.message();
}

INSTANTIATE_TEST_SUITE_P(
    Syntax, ErrorTest,
    ::testing::Values(
        ErrorCase{"SectionWithoutBracket", "roomId=1\n[room\n", "line 2: section line has no"},
        ErrorCase{"LineWithoutSeparator", "roomId=1\n\n# c\nroomId 2\n",
                  "line 4: key line has no \"=\" or \":\""},
        ErrorCase{"InIgnoredSection", "[other]\nbroken\nroomId=1\n", "line 2: key line has no"},
        ErrorCase{"EmptyName", "roomId=1\n = 2\n", "line 2: empty key name"},
        ErrorCase{"EmptyQuotedName", "\"\" = 2\n", "line 1: empty key name"},
        ErrorCase{"UnclosedQuotedName", "\"roomId = 2\n", "line 1: key name opened with \""},
        ErrorCase{"QuotedNameWithoutSeparator", "`roomId` 2\n", "line 1: key line has no"},
        ErrorCase{"UnclosedTripleQuotes", "roomId=\"\"\"abc\nd\"\"\n", "line 1: value opened"},
        ErrorCase{"UnclosedBackquote", "roomId=`abc\n", "line 1: value opened with `"},
        ErrorCase{"LineCountAfterLiteral", "a=`x\ny\nz`\nbroken\n", "line 4: key line has no"},
        ErrorCase{"LineCountAfterContinuation", "a=x\\\ny\\\nz\nbroken\n",
                  "line 4: key line has no"}),
    [](const ::testing::TestParamInfo<ErrorCase>& p) { return std::string(p.param.name); });

// A later load overrides the keys it names and adds new ones, but removes nothing: neither "keep"
// nor the whole section [s] occurs in the second text, and both stay readable.
TEST(StoreTest, RereadMergesIntoTheSameStore) {
  Store store;
  ASSERT_TRUE(store.LoadText("roomId=1\nkeep=k\n[s]\nx=1\n").ok());
  ASSERT_TRUE(store.LoadText("roomId=2\nnew=n\n").ok());
  EXPECT_EQ(store.Get("roomId"), "2");
  EXPECT_EQ(store.Get("keep"), "k");  // gone from the file, value kept
  EXPECT_EQ(store.Get("new"), "n");
  EXPECT_EQ(store.Get("s", "x"), "1");
}

// The faulty line comes last, after one line that would override a key and one that would add a
// key. Both parse without error, so the test fails if lines are applied to the store as they are
// read instead of after the whole text has been accepted.
TEST(StoreTest, FailedReadChangesNothing) {
  Store store;
  ASSERT_TRUE(store.LoadText("roomId=1\n").ok());
  EXPECT_FALSE(store.LoadText("roomId=2\nnew=n\nbroken\n").ok());
  EXPECT_EQ(store.Get("roomId"), "1");
  EXPECT_EQ(store.Get("new"), std::nullopt);
}

}  // namespace
}  // namespace zelvar::ini
