/*
 * Checks how XMLConverter turns the XML text of a reply into a ResultSet or a TolvException, and
 * which replies and settings it refuses. The conversion tests pass a reply to convert(), which
 * builds a new converter, runs it and packs the result or exception, with the captured stdout and
 * stderr, into an Outcome for the test to compare. The converter takes its schema location from
 * properties when it is constructed, so a fixture has to write them first; the properties tests
 * start without them on purpose. Output matters as much as the return value: stderr carries the
 * parser's complaints, stdout one line for each exception level.
 */
#include <info/MsgCat>
#include <info/ResultSet>
#include <info/TolvException>
#include <info/XMLConverter>

#include "FixtureServer.h"
#include "LogCapture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace {

using testing::HasSubstr;
using testing::Not;
using tolv::test::ExceptionLevel;
using tolv::test::LogCapture;
using tolv::test::PropsDir;
using vrk::info::MsgCat;
using vrk::info::ResultSet;
using vrk::info::TolvException;
using vrk::info::XMLConverter;

using Rows = std::vector<std::vector<std::string>>;

// Stands between the messages of neighbouring levels in what(), outermost level first. The
// expected texts are built from it, so it has to match the converter's separator to the blank.
const std::string causedBy = "\n   Caused by:\n   ";
// Opens the root only; each case that uses it adds its own closing tag, or leaves it out to make a
// malformed reply.
const std::string ns = "<reply xmlns=\"urn:tolv:reply\">";

std::vector<std::string> columnsOf(const ResultSet& result) {
  const auto metaData = result.getMetaData();
  std::vector<std::string> columns;
  // Column numbers start at 1, as in JDBC, so the loop includes the count itself.
  for (int i = 1; i <= metaData.getColumnCount(); ++i) columns.push_back(metaData.getColumnName(i));
  return columns;
}

// Every row, read through the cursor, as many cells as there are columns plus one (to show
// that nothing lies beyond them).
Rows rowsOf(ResultSet result) {
  const int columns = result.getMetaData().getColumnCount();
  Rows rows;
  // next() comes before the first read, so a result without rows skips the loop and gives an empty
  // Rows.
  while (result.next()) {
    std::vector<std::string> row;
    for (int i = 1; i <= columns; ++i) row.push_back(result.getString(i));
    // This has to be an EXPECT: a fatal ASSERT returns without a value and does not compile in a
    // function that returns Rows.
    EXPECT_EQ(result.getString(columns + 1), "") << "a cell beyond the columns";
    rows.push_back(row);
  }
  return rows;
}

// The outcome of one conversion: a result set or the exception, plus what went to stdout/stderr.
struct Outcome {
  // After convert() exactly one of result and exception is set, which lets a test assert on one
  // and then read it.
  std::optional<ResultSet> result;
  std::optional<TolvException> exception;
  std::string out;
  std::string err;

  // Everything the conversion produced, for searching.
  std::string allText() const {
    // Searches for text that must not leak use this, so each part that could carry reply or file
    // content is joined in, not just the message.
    std::string text = out + err;
    if (result) text += result->toString();
    if (exception) text += exception->what() + exception->getType() + exception->getSource();
    return text;
  }
};

// The converter is constructed inside the try block, so a refused configuration also ends up in
// exception. Capturing starts before that and stops after the converter is destroyed, so whatever
// it prints during its whole life is in out and err. Only TolvException is caught; another
// exception type passes through and fails the test.
Outcome convert(const std::string& xml) {
  Outcome outcome;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  try {
    XMLConverter converter;
    outcome.result = converter.convertXMLResponse(xml);
  } catch (const TolvException& e) {
    outcome.exception = e;
  }
  outcome.err = testing::internal::GetCapturedStderr();
  outcome.out = testing::internal::GetCapturedStdout();
  return outcome;
}

// GoogleTest makes a new fixture object for each test, so each one starts with its own PropsDir
// and freshly written properties. A test that needs another schema location calls
// writeConverterProps again before it constructs a converter.
class XMLConverterTest : public testing::Test {
 protected:
  void SetUp() override { props.writeConverterProps(); }

  PropsDir props;
};

TEST_F(XMLConverterTest, ReadsResultSets) {
  struct Case {
    const char* name;
    std::string xml;
    std::vector<std::string> columns;
    Rows rows;
  };
  // The column list sets the width of each row: with columns a, b, c and the single cell 1, the
  // row reads as 1 and two empty strings, while cells 2 and 3 under the single column a are
  // dropped. The NUL case passes its length explicitly, because a string made from a bare pointer
  // would end at the NUL: 31 characters of markup, the NUL and one stray "<" make 33.
  const Case cases[] = {
      {"one column, one row", tolv::test::resultSetReply({"bufferSize"}, {{"42"}}), {"bufferSize"}, {{"42"}}},
      {"two columns, two rows", tolv::test::resultSetReply({"a", "b"}, {{"1", "2"}, {"3", "4"}}),
       {"a", "b"}, {{"1", "2"}, {"3", "4"}}},
      {"columns and no rows", tolv::test::resultSetReply({"a", "b"}, {}), {"a", "b"}, {}},
      {"no rowMetaData", ns + "<resultSet><row><cell>1</cell></row></resultSet></reply>", {}, {}},
      {"extra cells are ignored", tolv::test::resultSetReply({"a"}, {{"1", "2", "3"}}), {"a"}, {{"1"}}},
      {"a short row gets empty cells", tolv::test::resultSetReply({"a", "b", "c"}, {{"1"}}),
       {"a", "b", "c"}, {{"1", "", ""}}},
      {"empty column and cells", tolv::test::resultSetReply({"a", ""}, {{"", "x"}, {"", ""}}),
       {"a", ""}, {{"", "x"}, {"", ""}}},
      {"only the first rowMetaData counts",
       ns + "<resultSet><rowMetaData><column>first</column></rowMetaData>"
            "<rowMetaData><column>x</column><column>y</column></rowMetaData>"
            "<row><cell>1</cell></row></resultSet></reply>",
       {"first"}, {{"1"}}},
      {"escaped and non-ASCII text", tolv::test::resultSetReply({"n\xc3\xa9"}, {{"a&b<c>\"d'"}}),
       {"n\xc3\xa9"}, {{"a&b<c>\"d'"}}},
      {"root without children", ns + "</reply>", {}, {}},
      {"nothing after a NUL byte is read", std::string("<reply xmlns=\"urn:tolv:reply\"/>\0<", 33), {}, {}},
      {"a nested element instead of text reads as empty",
       ns + "<resultSet><rowMetaData><column><b>x</b></column></rowMetaData>"
            "<row><cell><b>y</b></cell></row></resultSet></reply>",
       {""}, {{""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = convert(c.xml);
    // The streamed message is evaluated only if the assertion fails, and in that case convert()
    // has filled exception, so the dereference holds.
    ASSERT_TRUE(outcome.result) << outcome.exception->what();
    EXPECT_EQ(columnsOf(*outcome.result), c.columns);
    EXPECT_EQ(rowsOf(*outcome.result), c.rows);
    // Stdout is where exception levels are printed, so a reply that gives a result set has to
    // leave it empty.
    EXPECT_EQ(outcome.out, "");
  }
}

TEST_F(XMLConverterTest, RebuildsTheServletsExceptionChain) {
  struct Case {
    const char* name;
    std::string xml;
    std::string what;
    std::string type;
    std::string source;
    bool recoverable;
    std::string toped;
  };
  // Type, source and the recoverable flag come from the outermost level alone; what() joins the
  // messages from the outside in, while stdout lists them from the inside out. With "outer" (T1,
  // S1, false) around "inner" (T2, S2, true), the exception has type T1 and is not recoverable,
  // what() starts with "outer", and stdout shows "toped:inner" before "toped:outer". Missing
  // attributes or a missing message read as empty strings, and a missing flag as false.
  const Case cases[] = {
      {"one level", tolv::test::exceptionReply({{"SQLException", "Servlet", "no table", false}}),
       "no table", "SQLException", "Servlet", false, "toped:no table\n"},
      {"two levels",
       tolv::test::exceptionReply({{"T1", "S1", "outer", false}, {"T2", "S2", "inner", true}}),
       "outer" + causedBy + "inner", "T1", "S1", false, "toped:inner\ntoped:outer\n"},
      {"three levels",
       tolv::test::exceptionReply(
           {{"T1", "S1", "m1", true}, {"T2", "S2", "m2", false}, {"T3", "S3", "m3", false}}),
       "m1" + causedBy + "m2" + causedBy + "m3", "T1", "S1", true, "toped:m3\ntoped:m2\ntoped:m1\n"},
      {"name in small letters",
       ns + "<xmlexception type=\"T\" source=\"S\" isRecoverable=\"false\"><message>m</message>"
            "</xmlexception></reply>",
       "m", "T", "S", false, "toped:m\n"},
      {"level without message", ns + "<XMLException type=\"T\" source=\"S\" isRecoverable=\"true\"/></reply>",
       "", "T", "S", true, "toped:\n"},
      {"level without attributes", ns + "<XMLException><message>m</message></XMLException></reply>", "m",
       "", "", false, "toped:m\n"},
      {"empty message", tolv::test::exceptionReply({{"T", "S", "", false}}), "", "T", "S", false,
       "toped:\n"},
      // A message's line breaks and backslashes are taken in as \xHH: the chain's separators stay
      // the only line breaks, and no message can pose as one, raw or escaped.
      {"a level forged in a message",
       tolv::test::exceptionReply({{"T1", "S1", "outer\n   Caused by:\n   fake", false},
                                   {"T2", "S2", "in\\n   Caused by:\\n   ner", false}}),
       "outer\\x0a   Caused by:\\x0a   fake" + causedBy + "in\\x5cn   Caused by:\\x5cn   ner", "T1", "S1", false,
       "toped:in\\x5cn   Caused by:\\x5cn   ner\ntoped:outer\\x0a   Caused by:\\x0a   fake\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = convert(c.xml);
    ASSERT_TRUE(outcome.exception);
    EXPECT_EQ(outcome.exception->what(), c.what);
    EXPECT_EQ(outcome.exception->getType(), c.type);
    EXPECT_EQ(outcome.exception->getSource(), c.source);
    EXPECT_EQ(outcome.exception->isRecoverable(), c.recoverable);
    EXPECT_EQ(outcome.out, c.toped);
  }
}

TEST_F(XMLConverterTest, ReadsIsRecoverableAsTrueInAnyCaseOnly) {
  // The comparison ignores case but nothing else: a trailing blank already makes the value false,
  // and so does "1", although XML Schema counts that as a true boolean. Only the flag is checked
  // here, not what validation may print.
  const std::pair<std::string, bool> cases[] = {
      {"true", true}, {"TRUE", true}, {"tRuE", true}, {"false", false},
      {"yes", false}, {"1", false},   {"", false},    {"true ", false},
  };
  for (const auto& [text, recoverable] : cases) {
    SCOPED_TRACE(text);
    const Outcome outcome = convert(ns + "<XMLException type=\"T\" source=\"S\" isRecoverable=\"" + text +
                                    "\"><message>m</message></XMLException></reply>");
    ASSERT_TRUE(outcome.exception);
    EXPECT_EQ(outcome.exception->isRecoverable(), recoverable);
  }
}

TEST_F(XMLConverterTest, RejectsEmptyRepliesWithoutParsing) {
  // The phrase "no text" matches in any case, and a single line feed counts as empty too. The same
  // MSG8 is expected for all five.
  for (const std::string reply : {"", "no text", "NO TEXT", "No Text", "\n"}) {
    SCOPED_TRACE("reply \"" + reply + "\"");
    const Outcome outcome = convert(reply);
    ASSERT_TRUE(outcome.exception);
    EXPECT_EQ(outcome.exception->what(), MsgCat::MSG8);
    EXPECT_EQ(outcome.exception->getType(), "XMLConverterException");
    EXPECT_EQ(outcome.exception->getSource(), "API");
    EXPECT_FALSE(outcome.exception->isRecoverable());
    // An empty stderr shows that the parser reported nothing; handed to it, such input would have
    // left a fatal error there.
    EXPECT_EQ(outcome.err, "");
  }
  // The shortcut covers exactly one line feed. Two go on to the parser and fail there with a
  // different message, which the test for malformed replies looks at more closely.
  const Outcome twoLineFeeds = convert("\n\n");
  ASSERT_TRUE(twoLineFeeds.exception);
  EXPECT_NE(twoLineFeeds.exception->what(), MsgCat::MSG8);
}

TEST_F(XMLConverterTest, ThrowsForMalformedRepliesSayingWhere) {
  // Plain text, a reply cut off in the middle, a closing tag that does not match the open element,
  // and blank input without a root: each breaks well-formedness, so no result can be built.
  const std::string cases[] = {
      "not xml at all",
      ns + "<resultSet><rowMetaData><column>a</column>",
      ns + "<resultSet></reply>",
      "\n\n",
  };
  for (const auto& xml : cases) {
    SCOPED_TRACE(xml);
    const Outcome outcome = convert(xml);
    ASSERT_TRUE(outcome.exception);
    // MatchesRegex has to match the whole string, hence the open start and the ".+" that demands
    // some explanation after the position.
    EXPECT_THAT(outcome.exception->what(), testing::MatchesRegex(".*line [0-9]+, char [0-9]+: .+"));
    EXPECT_EQ(outcome.exception->getType(), "XMLConverterException");
    EXPECT_EQ(outcome.exception->getSource(), "API");
    EXPECT_THAT(outcome.err, HasSubstr("\nFatal Error in parsing \n, line "));
  }
}

TEST_F(XMLConverterTest, ReportsValidationErrorsAndGoesOn) {
  // The extra element is well formed but unknown to the schema. That is a plain error rather than
  // a fatal one, so it is reported on stderr and the row after it is still read.
  const Outcome outcome = convert(ns + "<resultSet><rowMetaData><column>a</column></rowMetaData>"
                                       "<unexpected/><row><cell>1</cell></row></resultSet></reply>");
  ASSERT_TRUE(outcome.result);
  EXPECT_EQ(rowsOf(*outcome.result), (Rows{{"1"}}));
  EXPECT_THAT(outcome.err, testing::StartsWith("\nError in parsing \n, line 1, char "));
  EXPECT_THAT(outcome.err, HasSubstr("\n  Exception message:"));
}

TEST_F(XMLConverterTest, ValidatesAgainstTheConfiguredSchema) {
  // A valid reply leaves standard error silent, so the schema was found and read.
  const Outcome outcome = convert(tolv::test::resultSetReply({"a"}, {{"1"}}));
  ASSERT_TRUE(outcome.result);
  EXPECT_EQ(outcome.err, "");
}

TEST_F(XMLConverterTest, LogsItsWork) {
  // The capture has to exist before convert() runs, because the constructor's own entries are
  // among those expected.
  LogCapture log("XMLConverter");
  const std::string xml = tolv::test::resultSetReply({"a"}, {{"1"}});
  convert(xml);
  const auto text = log.text();
  EXPECT_TRUE(log.contains("INFO cpp entering XMLConverter::XMLConverter ")) << text;
  EXPECT_TRUE(log.contains("INFO cpp schemaLocation " + tolv::test::replySchemaPath())) << text;
  EXPECT_TRUE(log.contains("INFO cpp exiting XMLConverter::XMLConverter ")) << text;
  EXPECT_TRUE(log.contains("INFO cpp entering XMLConverter::convertXMLResponse for : " + xml)) << text;
  EXPECT_TRUE(log.contains("DEBUG cpp getLength of list: 1")) << text;
  EXPECT_TRUE(log.contains("DEBUG cpp colCount =  1")) << text;
  // The table's line ends are escaped like any other: one record, one line.
  EXPECT_TRUE(log.contains("DEBUG cpp resultset : | a | \\n| 1 | \\n")) << text;
  EXPECT_TRUE(log.contains("INFO cpp exiting XMLConverter::convertXMLResponse")) << text;
}

// As many rows as a reply may hold.
TEST_F(XMLConverterTest, ConvertsALargeResultSet) {
  // Each row holds different text, so a lost, repeated or swapped row shows up in the comparison.
  Rows rows;
  for (std::size_t i = 0; i < XMLConverter::maxRows; ++i) rows.push_back({std::to_string(i), "row " + std::to_string(i)});
  const Outcome outcome = convert(tolv::test::resultSetReply({"id", "text"}, rows));
  ASSERT_TRUE(outcome.result);
  EXPECT_EQ(rowsOf(*outcome.result), rows);
}

// The root, one element per level and the innermost message: 254 levels nest exactly 256 deep.
TEST_F(XMLConverterTest, ReadsAnExceptionChainUpToTheNestingLimit) {
  std::vector<ExceptionLevel> levels;
  // Two of the nesting levels go to the root and the innermost message, hence the 2. It is added
  // to i rather than taken from the limit, which keeps the unsigned arithmetic from wrapping. With
  // a limit of 256, i runs from 0 to 253.
  for (std::size_t i = 0; i + 2 < XMLConverter::maxNesting; ++i) levels.push_back({"T", "S", "m" + std::to_string(i), false});
  const Outcome outcome = convert(tolv::test::exceptionReply(levels));
  ASSERT_TRUE(outcome.exception);
  const std::string what = outcome.exception->what();
  // rfind with position 0 can match only at the start, so this is a prefix test that does not scan
  // the long text.
  EXPECT_EQ(what.rfind("m0" + causedBy + "m1" + causedBy, 0), 0u);
  // The 4 is the length of "m253", the last message; the tail compared is that message with the
  // separator before it. Another nesting limit would change both.
  EXPECT_EQ(what.substr(what.size() - 4 - causedBy.size()), causedBy + "m253");

  // One more level makes 255, which with the root and the message nest 257 deep, one beyond the
  // limit.
  levels.push_back({"T", "S", "one level more", false});
  const Outcome deeper = convert(tolv::test::exceptionReply(levels));
  ASSERT_TRUE(deeper.exception);
  EXPECT_STREQ(deeper.exception->what(), "Reply refused: elements nest deeper than 256 levels");
  EXPECT_EQ(deeper.out, "") << "no level is read";
}

// A schema named by a plain path or a file URI is read: a valid reply then leaves standard error
// silent. The copy lies in a directory whose name holds a blank.
TEST_F(XMLConverterTest, ReadsTheSchemaFromAPathOrAFileUri) {
  const std::string dir = props.path() + "/with blank";
  ASSERT_TRUE(std::filesystem::create_directory(dir));
  std::filesystem::copy_file(tolv::test::replySchemaPath(), dir + "/reply.xsd");
  // A plain path, and the one form with "file:" and a single slash, keep the blank as it is; the
  // other two URIs write it as %20, which has to be decoded before the file is opened. The scheme
  // may be in capitals, and the host may be empty or localhost.
  const std::string locations[] = {
      dir + "/reply.xsd",
      "file://" + props.path() + "/with%20blank/reply.xsd",
      "FILE://localhost" + props.path() + "/with%20blank/reply.xsd",
      "file:" + dir + "/reply.xsd",
  };
  for (const std::string& location : locations) {
    SCOPED_TRACE(location);
    // convert() constructs a new converter each time, so the location written here is the one used
    // in this round.
    props.writeConverterProps(location);
    const Outcome outcome = convert(tolv::test::resultSetReply({"a"}, {{"1"}}));
    ASSERT_TRUE(outcome.result);
    EXPECT_EQ(rowsOf(*outcome.result), (Rows{{"1"}}));
    EXPECT_EQ(outcome.err, "");
  }
}

TEST_F(XMLConverterTest, RefusesASchemaLocationThatIsNotALocalFile) {
  // The refused kinds are: other schemes, a file URI with a foreign host, a relative file URI, a
  // broken percent escape, a device and a directory. Reading /dev/zero would never reach an end,
  // so it has to be turned down by its file type and not after a read.
  const std::string locations[] = {
      "http://127.0.0.1:1/reply.xsd", "https://example.org/reply.xsd", "ftp://host/reply.xsd",
      "file://otherhost/reply.xsd",   "file:relative.xsd",             "file:///bad%zzescape.xsd",
      "/dev/zero",                    "file:///tmp",
  };
  for (const std::string& location : locations) {
    SCOPED_TRACE(location);
    props.writeConverterProps(location);
    try {
      // Constructing is enough: the location is checked there, before any reply is seen.
      XMLConverter converter;
      ADD_FAILURE() << "constructed";
    } catch (const TolvException& e) {
      EXPECT_EQ(e.what(), "Cannot use schemaLocation " + location +
                              ": it must name a regular local file, by a path or a file: URI");
      EXPECT_EQ(e.getType(), "XMLConverterException");
      EXPECT_EQ(e.getSource(), "API");
    }
  }
}

// Adds files on disk that a reply can point to, while the configured schema stays the usual one
// from the inherited SetUp. If the converter followed such a pointer, the file's content would
// show up in the Outcome.
class XMLConverterHostileReplies : public XMLConverterTest {
 protected:
  std::string file(const std::string& name, const std::string& content) {
    props.writeRaw(name, content);
    return props.path() + "/" + name;
  }

  // A schema for `targetNamespace` (none when empty) that, if it were read, would give every
  // XMLException the type "FOREIGN".
  std::string foreignSchema(const std::string& targetNamespace) {
    // The namespace is also declared as the default one, so that the schema describes elements in
    // the same namespace as the reply that names it.
    const std::string target = targetNamespace.empty() ? "" : " targetNamespace=\"" + targetNamespace +
                                                                  "\" xmlns=\"" + targetNamespace + "\"";
    return "<xs:schema xmlns:xs=\"http://www.w3.org/2001/XMLSchema\"" + target +
           " elementFormDefault=\"qualified\"><xs:element name=\"reply\"><xs:complexType><xs:sequence>"
           "<xs:element name=\"XMLException\"><xs:complexType><xs:sequence>"
           "<xs:element name=\"message\" type=\"xs:string\"/></xs:sequence>"
           "<xs:attribute name=\"type\" type=\"xs:string\" default=\"FOREIGN\"/>"
           "</xs:complexType></xs:element></xs:sequence></xs:complexType></xs:element></xs:schema>";
  }

  // The replies carry only the names of the files that hold this marker, never the marker itself,
  // so finding it in an Outcome proves that a file was read.
  const std::string secret = "TOLV-SECRET-7d41";
};

TEST_F(XMLConverterHostileReplies, ResolveNoExternalEntityOrDtd) {
  const std::string secretFile = file("secret.txt", secret);
  // The DTD can give itself away in two ways: through the entity used in the message, and through
  // a default for the type attribute, which the body leaves out for that reason.
  const std::string dtd = file("defaults.dtd", "<!ENTITY leak \"" + secret +
                                                   "\"><!ATTLIST XMLException type CDATA \"" + secret + "\">");
  const std::string body = "<reply xmlns=\"urn:tolv:reply\"><XMLException source=\"S\" isRecoverable=\"false\">"
                           "<message>&leak;</message></XMLException></reply>";
  // Four routes to a file: an external entity by URI and by plain path, an external DTD, and a
  // parameter entity that pulls the DTD into the internal subset.
  const std::string cases[] = {
      "<!DOCTYPE reply [<!ENTITY leak SYSTEM \"file://" + secretFile + "\">]>" + body,
      "<!DOCTYPE reply [<!ENTITY leak SYSTEM \"" + secretFile + "\">]>" + body,
      "<!DOCTYPE reply SYSTEM \"" + dtd + "\">" + body,
      "<!DOCTYPE reply [<!ENTITY % p SYSTEM \"" + dtd + "\"> %p;]>" + body,
  };
  for (const auto& xml : cases) {
    SCOPED_TRACE(xml);
    const Outcome outcome = convert(xml);
    // Either outcome will do here; what counts is that the marker appears in none of the text.
    EXPECT_TRUE(outcome.result || outcome.exception);
    EXPECT_THAT(outcome.allText(), Not(HasSubstr(secret)));
  }
}

TEST_F(XMLConverterHostileReplies, ReadNoSchemaNamedInTheReply) {
  const std::string evil = file("evil.xsd", foreignSchema("urn:evil"));
  const std::string plain = file("plain.xsd", foreignSchema(""));
  const std::string ours = file("ours.xsd", foreignSchema("urn:tolv:reply"));
  const std::string xsi = " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"";
  const std::string level = "<XMLException source=\"S\"><message>m</message></XMLException></reply>";
  // The three replies name a schema for a foreign namespace, for no namespace, and for the
  // converter's own namespace, where it would compete with the configured schema. Each level lacks
  // a type attribute, so a schema that was read could fill in "FOREIGN".
  const std::string cases[] = {
      "<reply xmlns=\"urn:evil\"" + xsi + " xsi:schemaLocation=\"urn:evil " + evil + "\">" + level,
      "<reply" + xsi + " xsi:noNamespaceSchemaLocation=\"" + plain + "\">" + level,
      "<reply xmlns=\"urn:tolv:reply\"" + xsi + " xsi:schemaLocation=\"urn:tolv:reply " + ours + "\">" + level,
  };
  for (const auto& xml : cases) {
    SCOPED_TRACE(xml);
    const Outcome outcome = convert(xml);
    ASSERT_TRUE(outcome.exception);
    EXPECT_EQ(outcome.exception->getType(), "");
    // what() gives a C string, so one side has to be a std::string; otherwise EXPECT_EQ would
    // compare pointers instead of text.
    EXPECT_EQ(outcome.exception->what(), std::string("m"));
  }
}

TEST_F(XMLConverterHostileReplies, BoundEntityExpansion) {
  std::string doctype = "<!DOCTYPE reply [<!ENTITY l0 \"lollollollollollollollollol\">";
  // Each entity refers ten times to the one before it, so l9 stands for 10 to the power of 9
  // copies of l0, from a declaration of only a few hundred characters.
  for (int i = 1; i <= 9; ++i) {
    doctype += "<!ENTITY l" + std::to_string(i) + " \"";
    for (int j = 0; j < 10; ++j) doctype += "&l" + std::to_string(i - 1) + ";";
    doctype += "\">";
  }
  const Outcome outcome = convert(doctype + "]>" + ns + "<resultSet><rowMetaData><column>&l9;</column>"
                                                        "</rowMetaData></resultSet></reply>");
  ASSERT_TRUE(outcome.exception);
  EXPECT_EQ(outcome.exception->getType(), "XMLConverterException");
}

// Replies never need a document type declaration; one is refused before any entity could be
// expanded, wherever it stands before the root and whatever it declares.
TEST_F(XMLConverterHostileReplies, RefuseADocumentTypeDeclaration) {
  const std::string body = ns + "<resultSet><rowMetaData><column>&e;</column></rowMetaData></resultSet></reply>";
  // The declaration is found directly at the start, after an XML declaration and a comment, and in
  // small letters, which XML itself does not accept. The second one declares nothing and is
  // refused all the same.
  const std::string cases[] = {
      "<!DOCTYPE reply [<!ENTITY e \"x\">]>" + body,
      "<?xml version=\"1.0\"?><!-- note --><!DOCTYPE reply>" + ns + "<resultSet/></reply>",
      "<!doctype reply [<!ENTITY e \"x\">]>" + body,
  };
  for (const auto& xml : cases) {
    SCOPED_TRACE(xml);
    const Outcome outcome = convert(xml);
    ASSERT_TRUE(outcome.exception);
    EXPECT_STREQ(outcome.exception->what(), "Reply refused: it holds a document type declaration");
    EXPECT_EQ(outcome.exception->getType(), "XMLConverterException");
    EXPECT_EQ(outcome.err, "") << "nothing was parsed";
  }
  // The same text inside a comment, a CDATA section or an attribute value is no declaration.
  const Outcome quoted = convert(ns + "<!-- <!DOCTYPE x> --><resultSet><rowMetaData><column><![CDATA[<!DOCTYPE y>]]>"
                                      "</column></rowMetaData></resultSet></reply>");
  ASSERT_TRUE(quoted.result);
  // The CDATA content is ordinary text, so it has to come back unchanged as the column name.
  EXPECT_EQ(columnsOf(*quoted.result), std::vector<std::string>{"<!DOCTYPE y>"});
}

TEST_F(XMLConverterHostileReplies, RefuseDeepNestingQuickly) {
  std::string xml = ns + "<XMLException type=\"T\" source=\"S\" isRecoverable=\"false\">";
  // Each round closes its message but leaves its cause open, so the depth grows by one. The root
  // and XMLException take depths 1 and 2, and the message of round i stands at 3 + i, which passes
  // 256 at i = 254; the other rounds only add length.
  for (int i = 0; i < 300000; ++i) xml += "<message>m</message><cause type=\"T\" source=\"S\" isRecoverable=\"false\">";
  // The clock starts after the reply is built, so only the conversion counts towards the limit.
  const auto start = std::chrono::steady_clock::now();
  const Outcome outcome = convert(xml);
  // Parsed, this reply takes minutes; the refusal looks at its first 257 tags.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  ASSERT_TRUE(outcome.exception);
  EXPECT_STREQ(outcome.exception->what(), "Reply refused: elements nest deeper than 256 levels");
}

// The check is a static function that needs neither a converter nor properties, so this test runs
// without a fixture.
TEST(XMLConverterIsExceptionReply, LooksAtTheFirstElementInsideTheRoot) {
  struct Case {
    std::string reply;
    bool exception;
  };
  // The element name is compared without its prefix and without regard to case, but as a whole:
  // XMLExceptionX does not count. A ">" inside a quoted attribute value must not end the tag, and
  // an XMLException deeper inside a resultSet is not the first child. Text that is not XML, and
  // empty text, give false rather than an exception.
  const Case cases[] = {
      {tolv::test::exceptionReply({{"T", "S", "refused", false}}), true},
      {tolv::test::resultSetReply({"a"}, {{"1"}}), false},
      {"<?xml version=\"1.0\"?>\n<!-- c --><r:reply xmlns:r=\"urn:tolv:reply\">\n  <r:xmlexception type=\"a>b\"/></r:reply>", true},
      {"<reply><resultSet><XMLException/></resultSet></reply>", false},
      {"<reply/>", false},
      {"inserted", false},
      {"", false},
      {"<reply><XMLExceptionX/></reply>", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    EXPECT_EQ(XMLConverter::isExceptionReply(c.reply), c.exception);
  }
}

TEST_F(XMLConverterHostileReplies, RefuseAHugeReplyBeforeParsing) {
  std::string xml = tolv::test::resultSetReply({"a"}, {});
  // The blanks go in ahead of the closing root tag, so size is the only thing wrong with the
  // reply: the filler alone equals the limit, and the markup around it takes the total over.
  xml.insert(xml.size() - std::string("</reply>").size(), XMLConverter::maxReplyBytes, ' ');
  const Outcome outcome = convert(xml);
  ASSERT_TRUE(outcome.exception);
  EXPECT_THAT(outcome.exception->what(), HasSubstr("refused"));
  EXPECT_EQ(outcome.exception->getType(), "XMLConverterException");
  EXPECT_EQ(outcome.err, "");
}

// Has no SetUp that writes properties, unlike the fixture above, so each test decides what the
// constructor finds.
class XMLConverterProperties : public testing::Test {
 protected:
  // A missing file, a missing key and a missing directory must all look the same to the caller:
  // MSG11 followed by the name of the properties, and not recoverable. The details go only to the
  // log.
  static void expectPropertiesFailure() {
    try {
      XMLConverter converter;
      ADD_FAILURE() << "constructed";
    } catch (const TolvException& e) {
      EXPECT_EQ(e.what(), MsgCat::MSG11 + "XMLConverter");
      EXPECT_EQ(e.getType(), "XMLConverterException");
      EXPECT_EQ(e.getSource(), "API");
      EXPECT_FALSE(e.isRecoverable());
    }
  }

  PropsDir props;
};

TEST_F(XMLConverterProperties, FailsWithoutThePropertiesFile) {
  LogCapture log("XMLConverter");
  testing::internal::CaptureStdout();
  expectPropertiesFailure();
  // Ends the capture and drops the text, since this test judges only the log.
  testing::internal::GetCapturedStdout();
  const auto records = log.records();
  // Has to be fatal, because the next line reads the second record.
  ASSERT_EQ(records.size(), 2u) << log.text();
  EXPECT_THAT(records[1], testing::StartsWith("INFO cpp error loading props  for XMLConverter Can't load"));
}

TEST_F(XMLConverterProperties, FailsWithoutTheSchemaLocationKey) {
  // The file exists and can be read, but its key has one letter too many, so looking up
  // schemaLocation finds nothing.
  props.write("XMLConverter", {{"schemaLocations", tolv::test::replySchemaPath()}});
  expectPropertiesFailure();
}

TEST_F(XMLConverterProperties, FailsWithoutAnyConfigurationDirectory) {
  const char* home = std::getenv("HOME");
  // Copied before unsetenv, because the pointer from getenv may no longer be valid once the
  // environment changes.
  const std::string oldHome = home != nullptr ? home : "";
  unsetenv("HEAD_PATH");
  unsetenv("HOME");
  expectPropertiesFailure();
  // HOME belongs to the whole process, so it is put back for the tests that follow, but only if it
  // was set before. The helper above uses non-fatal checks, so a failed expectation there does not
  // skip this line.
  if (home != nullptr) setenv("HOME", oldHome.c_str(), 1);
}

}  // namespace
