// Tests of the line split, the section index, the loading of a mail file and how a file is told
// from a mail file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <tuple>

#include "TestFiles.h"
#include "env/UserError.h"
#include "repair/MailScan.h"

namespace cm {
namespace {

// Checks the mail scanner by fixed cases and by random texts compared with slow, simple
// counterparts. FromBytes and Lines carry bytes into a TMailText and its lines back out;
// ReferenceSplit does the same split byte by byte, and ReferenceIndex builds the section index on
// top of it. WholeTextIndex turns the result of BuildEncIndex into the TMailIndex that
// ScanMailBytes has to produce block by block, so the block scan is held against the in-memory
// scan, and that one against the plain index. Further tests cover file stamps, error texts,
// missing files and telling mail files from others.
std::vector<std::string> Lines(const TMailText& t) {
  std::vector<std::string> out;
  for (size_t i = 0; i < t.Count(); ++i) out.emplace_back(t.Line(i));
  return out;
}

TMailText FromBytes(std::string bytes) {
  TMailText t;
  t.Assign(std::move(bytes));
  return t;
}

// Bytes is a std::string, not a C string, so that a case can hold a NUL byte; such a case must
// pass its length.
struct SplitCase {
  const char* Name;
  std::string Bytes;
  std::vector<std::string> Expected;
};

TEST(MailTextSplit, LineEndRules) {
  // CR LF is one line end, while LF CR and CR CR are two, with an empty line between them. A
  // byte-order mark is dropped only at the very start. Its literal stands apart from "From"
  // because F is a hex digit and would otherwise be read as part of the \xBF escape.
  const std::vector<SplitCase> cases = {
      {"empty", "", {}},
      {"crlf", "a\r\nb\r\n", {"a", "b"}},
      {"lf", "a\nb\n", {"a", "b"}},
      {"lone cr", "a\rb\r", {"a", "b"}},
      {"lf then cr is two ends", "a\n\rb", {"a", "", "b"}},
      {"cr cr lf", "a\r\r\nb", {"a", "", "b"}},
      {"no end on last line", "a\r\nb", {"a", "b"}},
      {"only a line end", "\n", {""}},
      {"nul kept", std::string("a\0b\nc", 5), {std::string("a\0b", 3), "c"}},
      {"high bytes kept", "\xE4\xF6\xFC\r\n\xFF", {"\xE4\xF6\xFC", "\xFF"}},
      {"bom not in line 0",
       "\xEF\xBB\xBF"
       "From - x\n",
       {"From - x"}},
      {"bom only", "\xEF\xBB\xBF", {}},
      {"bom later is text", "a\n\xEF\xBB\xBF", {"a", "\xEF\xBB\xBF"}},
  };
  for (const SplitCase& c : cases) {
    TMailText t = FromBytes(c.Bytes);
    EXPECT_EQ(Lines(t), c.Expected) << c.Name;
    // rfind with position 0 can only match at the start, so a mark later in the text must leave
    // HasBom() false.
    EXPECT_EQ(t.HasBom(), c.Bytes.rfind("\xEF\xBB\xBF", 0) == 0) << c.Name;
  }
}

TEST(MailTextSplit, ManyLinesAcrossChunksKeepTheirBytes) {
  std::string bytes;
  const char* ends[] = {"\r\n", "\n", "\r"};
  const int n = 600000;  // more than two chunks of the line table
  // Each number is followed by the next of the three line ends in turn. A lone CR is followed by a
  // digit, never by LF, so no two ends merge and the count stays exactly n.
  for (int i = 0; i < n; ++i) bytes += std::to_string(i) + ends[i % 3];
  TMailText t = FromBytes(bytes);
  ASSERT_EQ(t.Count(), static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    // Stops at the first wrong line, since one shifted line would make the hundreds of thousands
    // after it fail too.
    if (t.Line(i) != std::to_string(i)) {
      ADD_FAILURE() << "line " << i << " is \"" << t.Line(i) << "\"";
      break;
    }
  }
}

// Splits byte by byte, the plain way, to check the block-wise split against.
std::vector<std::string> ReferenceSplit(std::string_view s) {
  std::vector<std::string> lines;
  // A leading byte-order mark is skipped for both the position and the start of the first line, so
  // it is in no line.
  size_t pos = s.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0, start = pos;
  while (pos < s.size()) {
    if (s[pos] == '\r' || s[pos] == '\n') {
      lines.emplace_back(s.substr(start, pos - start));
      // Steps over CR LF as one end and over a lone CR or LF as one byte. In "a\r\r\nb" the first
      // CR closes "a", the CR LF closes an empty line, and "b" is left for the code after the
      // loop.
      pos += s[pos] == '\r' && pos + 1 < s.size() && s[pos + 1] == '\n' ? 2 : 1;
      start = pos;
    } else {
      ++pos;
    }
  }
  // Only a rest that holds bytes becomes a line: a text that ends with a line end gets no extra
  // empty line, and an empty text gets none at all.
  if (start < s.size()) lines.emplace_back(s.substr(start));
  return lines;
}

// Line ends that straddle the 64-byte blocks of the split (CR LF, LF CR, CR CR, an end as the
// last byte), in texts read both ways: from a string and from a file buffer.
TEST(MailTextSplit, AnyMixOfLineEndsMatchesAPlainSplit) {
  // The fixed seed gives the same texts on every run, so the round number in a failure message is
  // enough to find the text again.
  std::mt19937 rng(7);
  // The two line ends must stay first: odd rounds draw from the first two entries and so hold
  // nothing but line ends, even rounds draw from all six.
  const char alphabet[] = {'\r', '\n', 'a', ' ', '-', '\0'};
  for (int round = 0; round < 3000; ++round) {
    std::string s = round % 5 == 0 ? "\xEF\xBB\xBF" : "";
    const size_t len = rng() % 300;
    // Mostly line ends in some rounds, mostly text in others.
    const unsigned spread = round % 2 ? 2 : 6;
    for (size_t k = 0; k < len; ++k) s += alphabet[rng() % spread];
    const std::vector<std::string> expected = ReferenceSplit(s);
    TMailText t = FromBytes(s);
    ASSERT_EQ(Lines(t), expected) << "round " << round;
    TByteBuffer buf(s.size());
    if (!s.empty()) std::memcpy(buf.Data(), s.data(), s.size());
    buf.SetSize(s.size());
    // The same object is assigned a second time, so this also checks that nothing of the earlier
    // text is left in its lines.
    t.Assign(std::move(buf));
    ASSERT_EQ(Lines(t), expected) << "round " << round << " from a buffer";
  }
}

TEST(MailTextSplit, TooManyLinesIsAClearErrorNotAWrappedIndex) {
  TMailText t;
  try {
    // The second argument is the highest number of lines allowed. Three lines exceed 2 and throw;
    // further down, two lines with the same limit pass, so the limit itself is still allowed.
    t.Assign("a\nb\nc\n", 2);
    FAIL() << "no error";
  } catch (const TUserError& e) {
    EXPECT_EQ(e.Key, "The mail file has too many lines.");
  }
  // A refused text must leave the object empty, not with the lines split so far, and it must still
  // take a new text.
  EXPECT_TRUE(t.Empty());
  t.Assign("a\nb\n", 2);
  EXPECT_EQ(t.Count(), 2u);
}

struct IndexCase {
  const char* Name;
  std::string Text;  // LF-separated
  uint32_t Mails;
  std::vector<TBlock> Index;
};

constexpr const char* kBegin = "-----BEGIN PGP MESSAGE-----";
constexpr const char* kEnd = "-----END PGP MESSAGE-----";

// Puts the line end after the last line too, so a text whose last line has no end has to be put
// together by hand.
std::string Join(std::initializer_list<std::string> lines, const char* eol = "\n") {
  std::string s;
  for (const auto& l : lines) s += l + eol;
  return s;
}

TEST(BuildEncIndex, MarkerRules) {
  // A second begin marker restarts the section, so begin, x, begin, y, end gives {2, 4}. An end
  // marker without a begin is ignored, and a begin without an end gives no entry. Blanks are cut
  // from both sides before a line is compared, so "From - " shrinks to "From -" and is no
  // separator, while "from - x" is one.
  const std::vector<IndexCase> cases = {
      {"empty", "", 0, {}},
      {"two sections",
       Join({"From - a", kBegin, "x", kEnd, "From - b", "t", kBegin, kEnd, "u"}),
       2,
       {{1, 3}, {6, 7}}},
      {"begin begin end", Join({kBegin, "x", kBegin, "y", kEnd}), 0, {{2, 4}}},
      {"end outside ignored", Join({kEnd, kBegin, "x", kEnd, kEnd}), 0, {{1, 3}}},
      {"unterminated dropped", Join({kBegin, "x", kEnd, kBegin, "y"}), 0, {{0, 2}}},
      {"separator inside a section counts and keeps it open",
       Join({kBegin, "From - inner", kEnd}),
       1,
       {{0, 2}}},
      {"mixed case, indented, trailing text",
       Join({"  \t-----begin pgp Message----- extra", "x", "\t-----End PGP MESSAGE-----  "}),
       0,
       {{0, 2}}},
      {"quoted markers are text",
       Join({std::string("> ") + kBegin, "x", std::string("> ") + kEnd}),
       0,
       {}},
      {"signed message and parts are not sections",
       Join({"-----BEGIN PGP SIGNED MESSAGE-----", "-----BEGIN PGP MESSAGE, PART 1/2-----", kEnd}),
       0,
       {}},
      {"bare separator is not a mail", Join({"From - ", "From -", "from - x", "From -x"}), 1, {}},
      {"bom then separator",
       "\xEF\xBB\xBF"
       "From - Mon\n",
       1,
       {}},
      {"short marker prefix", Join({"-----BEGIN PGP MESSAGE----", "x", kEnd}), 0, {}},
      {"last line without end", std::string(kBegin) + "\nx\n" + kEnd, 0, {{0, 2}}},
  };
  for (const IndexCase& c : cases) {
    // Starts at 99 so that a BuildEncIndex that fails to write a count of 0 is noticed.
    uint32_t mails = 99;
    TMailText t = FromBytes(c.Text);
    auto idx = BuildEncIndex(t, &mails);
    EXPECT_EQ(mails, c.Mails) << c.Name;
    EXPECT_EQ(idx, c.Index) << c.Name;
    // Invariants of every index: complete, ordered, disjoint, never more entries than lines.
    EXPECT_LE(idx.size(), t.Count()) << c.Name;
    for (size_t i = 0; i < idx.size(); ++i) {
      EXPECT_LE(0, idx[i].BlkStart);
      EXPECT_LT(idx[i].BlkStart, idx[i].BlkEnd);
      EXPECT_LT(static_cast<size_t>(idx[i].BlkEnd), t.Count());
      if (i > 0) {
        EXPECT_LT(idx[i - 1].BlkEnd, idx[i].BlkStart);
      }
    }
  }
}

TEST(BuildEncIndex, SameCountsWhateverTheLineEnds) {
  auto lines = {std::string("From - a"), std::string(kBegin), std::string("x"), std::string(kEnd),
                std::string("From - b")};
  for (const char* eol : {"\r\n", "\n", "\r"}) {
    uint32_t mails = 0;
    TMailText t = FromBytes(Join(lines, eol));
    EXPECT_EQ(t.Count(), 5u) << eol;
    EXPECT_EQ(BuildEncIndex(t, &mails), (std::vector<TBlock>{{1, 3}})) << eol;
    EXPECT_EQ(mails, 2u);
  }
}

TEST(BuildEncIndex, NulByteDoesNotEndTheText) {
  std::string s = std::string("a\0b\n", 4) + kBegin + "\nx\n" + kEnd + "\n";
  uint32_t mails = 0;
  EXPECT_EQ(BuildEncIndex(FromBytes(s), &mails), (std::vector<TBlock>{{1, 3}}));
}

// The index the plain way: split byte by byte, trim each line, compare the prefixes.
std::vector<TBlock> ReferenceIndex(std::string_view s, uint32_t* mails) {
  // Cuts bytes up to 32 from both ends, control characters included, and compares without regard
  // to case. The casts to unsigned char matter: where char is signed, a byte such as 0xE4 would be
  // negative and be cut as a blank, and std::tolower must not be given a negative value other than
  // EOF.
  auto begins = [](std::string_view line, std::string_view marker) {
    size_t b = 0, e = line.size();
    while (b < e && static_cast<unsigned char>(line[b]) <= 32) ++b;
    while (e > b && static_cast<unsigned char>(line[e - 1]) <= 32) --e;
    if (e - b < marker.size()) return false;
    for (size_t k = 0; k < marker.size(); ++k) {
      if (std::tolower(static_cast<unsigned char>(line[b + k])) != std::tolower(marker[k]))
        return false;
    }
    return true;
  };
  std::vector<TBlock> index;
  const std::vector<std::string> lines = ReferenceSplit(s);
  int32_t start = -1;
  *mails = 0;
  for (size_t j = 0; j < lines.size(); ++j) {
    if (begins(lines[j], "From - ")) {
      ++*mails;
    } else if (begins(lines[j], kBegin)) {
      start = static_cast<int32_t>(j);
    } else if (start >= 0 && begins(lines[j], kEnd)) {
      index.push_back({start, static_cast<int32_t>(j)});
      start = -1;
    }
  }
  return index;
}

// Texts made mostly of lines that look like markers (indented, any case, cut short, blanks
// after "From -", other lines that begin like one) at every offset to the split's blocks.
TEST(BuildEncIndex, MarkerLikeLinesMatchAPlainIndex) {
  std::mt19937 rng(11);
  // Repeated empty entries make unindented lines more frequent. The control bytes 0x01 and 0x1F
  // count as blanks, so a marker behind them is still a marker, while one behind ">" is plain
  // text.
  const std::vector<std::string> heads = {"", "", "", " ", "\t", "  \x01", "\x1f ", ">"};
  const std::vector<std::string> bodies = {"From - Mon",
                                           "From - ",
                                           "From -",
                                           "from - x",
                                           "FROM - \t y",
                                           "From -x",
                                           "From:",
                                           "F",
                                           "f",
                                           "-",
                                           "--",
                                           kBegin,
                                           kEnd,
                                           "-----begin pgp message-----",
                                           "-----End Pgp Message-----x",
                                           "-----BEGIN PGP MESSAGE----",
                                           "-----END PGP MESSAGE----",
                                           "-----BEGIN PGP SIGNED MESSAGE-----",
                                           "x",
                                           "",
                                           "\xE4"
                                           "From - x"};
  // A tail can change what a line is: "From -" followed by " \xFF" becomes a separator, and
  // followed by "z" it does not.
  const std::vector<std::string> tails = {"", "", " ", "\t\x01", "z", " \xFF"};
  // The empty end glues the next piece to the same line, so a marker in that piece usually no
  // longer begins a line.
  const std::vector<std::string> ends = {"\n", "\r\n", "\r", "\n\r", ""};
  size_t sections = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string s = round % 7 == 0 ? "\xEF\xBB\xBF" : "";
    const int lines = static_cast<int>(rng() % 60);
    for (int i = 0; i < lines; ++i) {
      // Filler shifts the following lines against the 64-byte blocks.
      if (rng() % 4 == 0) s += std::string(rng() % 70, 'a') + "\n";
      s += heads[rng() % heads.size()] + bodies[rng() % bodies.size()] +
           tails[rng() % tails.size()] + ends[rng() % ends.size()];
    }
    uint32_t wantMails = 0;
    const std::vector<TBlock> want = ReferenceIndex(s, &wantMails);
    TByteBuffer buf(s.size());
    if (!s.empty()) std::memcpy(buf.Data(), s.data(), s.size());
    buf.SetSize(s.size());
    // The text is indexed once from a file buffer and once from a string, and both must agree with
    // the plain index.
    TMailText fromBuffer;
    fromBuffer.Assign(std::move(buf));
    uint32_t mails = 0;
    ASSERT_EQ(BuildEncIndex(fromBuffer, &mails), want) << "round " << round;
    ASSERT_EQ(mails, wantMails) << "round " << round;
    ASSERT_EQ(BuildEncIndex(FromBytes(s), &mails), want) << "round " << round << " from a string";
    ASSERT_EQ(mails, wantMails) << "round " << round << " from a string";
    sections += want.size();
  }
  EXPECT_GT(sections, 1000u);  // the texts do hold sections
}

// The scan of a whole text in memory, as the block scan must see it.
TMailIndex WholeTextIndex(const std::string& s) {
  TMailText t;
  t.Assign(s);
  TMailIndex want;
  want.Lines = t.Count();
  want.Size = s.size();
  want.Bom = t.HasBom();
  uint32_t mails = 0;
  int64_t mailAt = -1;
  size_t next = 0;
  for (const TBlock& b : BuildEncIndex(t, &mails)) {
    // The position carries on from section to section, so each line is looked at at most once. It
    // stops at the begin marker: a separator inside a section is not the start of that section's
    // own mail, but it does become the start for a later section.
    for (; next < static_cast<size_t>(b.BlkStart); ++next)
      if (t.Marker(next) == TMarker::kFrom) mailAt = static_cast<int64_t>(t.LineOffset(next));
    // One past the end marker's line. If there is such a line, its offset is the end of the
    // section; otherwise the section reaches to the end of the text.
    const size_t end = static_cast<size_t>(b.BlkEnd) + 1;
    want.Sections.push_back(TSectionSpan{static_cast<uint64_t>(b.BlkStart), end - 1,
                                         t.LineOffset(b.BlkStart),
                                         end < t.Count() ? t.LineOffset(end) : s.size(), mailAt});
  }
  want.Mails = mails;
  return want;
}

// Random texts of marker-like lines, long lines and every kind of line end, scanned through
// buffers so small that blocks cut lines, CR LF pairs, markers and the byte-order mark at every
// position: the same lines, counts and sections as the scan of the whole text, from each copy of
// the block loop this processor runs (not only the one the scan would choose).
TEST(ScanMailBytes, BlocksGiveWhatTheWholeTextGives) {
  std::mt19937 rng(5);
  const std::vector<std::string> lines = {"From - Mon",
                                          "From - ",
                                          "From -   \t x",
                                          std::string("  ") + kBegin,
                                          kBegin,
                                          kEnd,
                                          std::string(kEnd) + "</pre></html>",
                                          std::string("\t") + kEnd,
                                          "-----BEGIN PGP MESSAGE----",
                                          "Subject: x",
                                          "",
                                          std::string(300, ' ') + kBegin,
                                          "From - " + std::string(200, ' ') + "y",
                                          std::string(500, 'q'),
                                          "\xEF\xBB\xBF"
                                          "From - x"};
  const std::vector<std::string> ends = {"\n", "\r\n", "\r", "\n\r", "\r\r\n"};
  for (int round = 0; round < 400; ++round) {
    std::string s = round % 5 == 0 ? "\xEF\xBB\xBF" : "";
    const int n = static_cast<int>(rng() % 40);
    for (int i = 0; i < n; ++i) s += lines[rng() % lines.size()] + ends[rng() % ends.size()];
    // Removing one byte leaves the last line without an end after a lone LF or CR; after CR LF it
    // leaves a CR, which still ends the line.
    if (rng() % 3 == 0 && !s.empty()) s.pop_back();  // no line end at the very end
    const TMailIndex want = WholeTextIndex(s);
    // Blocks of 1 and 2 bytes split the three-byte mark and CR LF pairs; 26 is one byte less than
    // the begin marker, and 64 and 65 lie at and just past the split's block size.
    for (size_t block : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{26}, size_t{64},
                         size_t{65}, size_t{333}, kScanBlockBytes}) {
      // The loops are walked as numbers from 0 up to the best one, which relies on every lower
      // value of TScanLoop being able to run on this processor as well.
      for (int loop = 0; loop <= static_cast<int>(BestScanLoop()); ++loop) {
        const TMailIndex got = ScanMailBytes(s, block, static_cast<TScanLoop>(loop));
        SCOPED_TRACE("round " + std::to_string(round) + ", block " + std::to_string(block) +
                     ", loop " + std::to_string(loop));
        ASSERT_EQ(got.Lines, want.Lines);
        ASSERT_EQ(got.Mails, want.Mails);
        ASSERT_EQ(got.Size, want.Size);
        ASSERT_EQ(got.Bom, want.Bom);
        ASSERT_EQ(got.Sections, want.Sections);
      }
    }
  }
}

TEST(ScanMailFile, StampAndSectionsOfAFile) {
  test::TScratchDir dir("cm-scan-");
  const std::string path = dir / "Inbox";
  const std::string text =
      std::string("From - a\r\n") + kBegin + "\r\nhF4D\r\n" + kEnd + "\r\nFrom - b\r\nlast";
  test::WriteBytes(path, text);
  // With blocks of 16 bytes neither marker, 27 and 25 bytes long, fits into one block.
  const TMailIndex got = ScanMailFile(path, 16);
  TFileStamp st;
  ASSERT_TRUE(GetFileStamp(path, &st).Ok());
  EXPECT_EQ(got.Stamp, st);
  EXPECT_EQ(got.Mails, 2u);
  EXPECT_EQ(got.Lines, 6u);
  ASSERT_EQ(got.Sections.size(), 1u);
  EXPECT_EQ(got.Sections[0], (TSectionSpan{1, 3, 10, 10 + 29 + 6 + 27, 0}));
  EXPECT_EQ(BlocksOf(got), (std::vector<TBlock>{{1, 3}}));
  std::filesystem::remove_all(dir.Path());
  // With the folder removed, a missing file has to be reported as an exception, not as an empty
  // index.
  EXPECT_THROW(ScanMailFile(path), TUserError);
}

// Scratch must be declared before Dir: members are initialised in the order of declaration, and
// Dir takes its path from Scratch.
class LoadMailTextTest : public ::testing::Test {
 protected:
  test::TScratchDir Scratch{"cm-scan-"};
  std::string Dir = Scratch.Path();
};

TEST_F(LoadMailTextTest, LoadsBytesAndStamp) {
  std::string path = Dir + "/Inbox";
  test::WriteBytes(path, "From - x\r\nbody\n");
  TMailText t = LoadMailText(path);
  EXPECT_EQ(Lines(t), (std::vector<std::string>{"From - x", "body"}));
  TFileStamp st;
  ASSERT_TRUE(GetFileStamp(path, &st).Ok());
  EXPECT_EQ(t.Stamp, st);
  // The size counts the bytes on disk with their line ends: 10 for the first line and 5 for the
  // second.
  EXPECT_EQ(t.Stamp.Size, 15u);
}

TEST_F(LoadMailTextTest, UnreadableFileGivesCannotOpenWithPathAndReason) {
  std::string path = Dir + "/Inbox";
  test::WriteBytes(path, "x");
  // A folder opens but cannot be read; a refused open comes through the fault seam (root could
  // read a mode-0 file).
  for (auto [target, err, reason] :
       {std::tuple{Dir, 0, "Is a directory"}, std::tuple{path, EACCES, "Permission denied"}}) {
    // An error number of 0 means no injected fault: the folder fails by itself when it is read.
    if (err) FaultInjection::FailNth("read", 1, err);
    try {
      LoadMailText(target);
      ADD_FAILURE() << "no error for " << target;
    } catch (const TUserError& e) {
      EXPECT_EQ(e.Text(), "Cannot open file \"" + target + "\". " + reason);
    }
    // Clears the fault before the next target and the next test, which read real files.
    FaultInjection::Reset();
  }
}

TEST_F(LoadMailTextTest, FolderIsNotAFileAndLinkToFileIs) {
  std::string file = Dir + "/f", link = Dir + "/l";
  test::WriteBytes(file, "x");
  ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
  EXPECT_FALSE(FileExists(Dir));
  EXPECT_TRUE(FileExists(file));
  EXPECT_TRUE(FileExists(link));
  EXPECT_FALSE(FileExists(Dir + "/missing"));
}

// A named file that is not there is told apart before anything is read or shown.
TEST_F(LoadMailTextTest, NamedMailFileIsScannedOnlyWhenThere) {
  const std::string file = Dir + "/Inbox", link = Dir + "/l";
  test::WriteBytes(file, "From - a\n" + std::string(kBegin) + "\nx\n" + kEnd + "\n");
  ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
  // A folder counts as not there, just like a missing name, and in both cases the callback must
  // not run. For a link to a file it runs exactly once.
  for (const std::string& gone : {Dir, Dir + "/missing"}) {
    int calls = 0;
    EXPECT_FALSE(ScanNamedMailFile(gone, [&] { ++calls; })) << gone;
    EXPECT_EQ(calls, 0) << gone;
  }
  int calls = 0;
  const std::optional<TMailIndex> got = ScanNamedMailFile(link, [&] { ++calls; });
  ASSERT_TRUE(got);
  EXPECT_EQ(calls, 1);
  const TCountTexts counts = CountTexts(*got);
  EXPECT_EQ(counts.Mails, "Total number of mails: 1");
  EXPECT_EQ(counts.Sections, "Number of encrypted sections: 1");
}

TEST(NotMailReason, BinaryAndTextWithoutMailAreNoMailFiles) {
  // A NUL byte decides even though the text starts with a "From " line.
  const std::string binary = "From x\n" + std::string(1, '\0') + "rest";
  struct Case {
    const char* Name;
    std::string Head;
    const char* Want;
  } cases[] = {
      {"empty (an empty folder)", "", ""},
      {"mbox", "From - Mon Jan 1 00:00:00 2024\r\nSubject: a\r\n\r\nbody\r\n", ""},
      {"mbox after a blank line", "\nFrom - Mon\n", ""},
      {"maildir message", "Return-Path: <a@b>\nSubject: x\n\nbody\n", ""},
      {"NUL byte", binary, "it holds binary data"},
      {"plain text", "Dear all,\nfrom now on no mail.\n",
       "it has neither a \"From \" line nor a mail header"},
      {"From not at a line start", "a note. From here\n",
       "it has neither a \"From \" line nor a mail header"},
  };
  for (const Case& c : cases) EXPECT_EQ(NotMailReason(c.Head), c.Want) << c.Name;
  // Only the start counts: a NUL byte past it does not make a mail file binary.
  std::string big = "From a\n" + std::string(kMailHeadBytes, 'x') + std::string(1, '\0');
  EXPECT_EQ(NotMailReason(big), "");
}

TEST(NotMailReason, ReadsTheFileStartAndNamesTheFile) {
  const test::TScratchDir scratch;
  const std::string file = scratch / "notmail";
  // The NUL lies at offset 100000, past the part of the file that is judged, so the reason given
  // is the missing header and not binary data.
  test::WriteBytes(file, std::string(100000, 'a') + std::string(1, '\0'));
  EXPECT_EQ(NotMailFileReason(file), "it has neither a \"From \" line nor a mail header");
  // The length 10 is needed to get the two NUL bytes into the file; without it the string would
  // end before them.
  test::WriteBytes(file, std::string("\x89PNG\r\n\x1a\n\0\0", 10));
  const std::string why = NotMailFileReason(file);
  EXPECT_EQ(why, "it holds binary data");
  EXPECT_EQ(NotMailFileText(file, why),
            "\"" + file + "\" is not a mail file: it holds binary data.");
}

// A quoted-printable part is looked inside the same way whatever the pieces, and a mail with
// more lines that begin with "--" than any mail program writes is kept as it is, its list of
// them bounded.
TEST(ScanMailBytes, LooksInsideAQuotedPrintablePartAndBoundsTheLinesItNotes) {
  const std::string armour =
      "-----BEGIN PGP MESSAGE-----\n\nhF4DAAAAAAAAAAASAQdA=3D=3D\n=3DABCD\n-----END PGP MESSAGE-----\n";
  const std::string qp =
      "From - Mon\nSubject: qp\nContent-Transfer-Encoding: quoted-printable\n\nGr=C3=BC=C3=9Fe\n" +
      armour;
  for (const size_t piece : {size_t{5}, size_t{64}, kScanBlockBytes}) {
    const TMailIndex index = ScanMailBytes(qp, piece);
    ASSERT_EQ(index.Sections.size(), 1u) << piece;
    EXPECT_EQ(index.MarkerSections, 1u);
    EXPECT_EQ(index.Sections[0].Part, 0);
    ASSERT_EQ(index.Parts.size(), 1u);
    EXPECT_EQ(index.Parts[0].Encoding, TPartEncoding::QuotedPrintable);
    // BodyBegin is an offset into the undecoded text, so it points at "Gr=C3" as it stands in the
    // file.
    EXPECT_EQ(qp.substr(index.Parts[0].BodyBegin, 5), "Gr=C3");
    // PartBegin and PartEnd measure the decoded part: each of the three "=3D" shrinks by two
    // bytes, and the last line end is left out, which makes seven bytes less than the armour.
    EXPECT_EQ(index.Sections[0].PartEnd - index.Sections[0].PartBegin,
              armour.size() - 3 * 2 - 1)
        << "=3D read as =, and the mail's last line end is the separator's, not the body's";
  }
  std::string many = qp;
  // No separator comes in between, so all 70000 lines belong to the same mail as the complete
  // armour before them. The mail is then listed in Unread with its subject and a reason.
  for (int k = 0; k < 70000; ++k) many += "--x\n";
  const TMailIndex index = ScanMailBytes(many);
  EXPECT_TRUE(index.Sections.empty()) << "its =3D armour is not sent to gpg";
  ASSERT_EQ(index.Unread.size(), 1u);
  EXPECT_NE(index.Unread[0].Problem.find("too many"), std::string::npos);
  EXPECT_EQ(index.Unread[0].Subject, "qp");
}

}  // namespace
}  // namespace cm
