// The MIME structure reader and the two transfer encodings, both ways.
#include "repair/MimeParts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cm {
namespace {

// Runs tables of small mails and encoded bodies through ReadMimeStructure and DecodeBody, then
// edits decoded text and writes it back with EncodeEditedBody. The structure reader gives offsets
// into the mail, which the tests cut out again to compare. The decoder gives text together with
// the layout of the body, and the encoder needs both, along with the old body, to keep what the
// edit did not touch. Input that cannot be read with certainty has to come back with a problem and
// no result.
struct TStructureCase {
  const char* Name;
  std::string Mail;
  std::vector<std::string> Bodies;  // each leaf's body, "q:" or "b:" and "!" when not text-like
  std::string Problem;              // a word of the problem, "" for none
};

// The leaf holds offsets, not text, so mail has to be the same string that was given to
// ReadMimeStructure. A base64 PDF part with the body JVBE becomes "b:!JVBE".
std::string Described(std::string_view mail, const TEncodedLeaf& leaf) {
  return std::string(leaf.Encoding == TPartEncoding::Base64 ? "b:" : "q:") +
         (leaf.TextLike ? "" : "!") +
         std::string(mail.substr(leaf.BodyBegin, leaf.BodyEnd - leaf.BodyBegin));
}

TEST(MimeStructure, FindsTheEncodedLeavesAndReadsNothingItCannotBeSureOf) {
  // The line --b1x starts like the boundary but goes on, so it stays in the first body. The
  // closing --b1-- still counts with blanks after it. Preamble and epilogue belong to no leaf.
  const std::string alt =
      "Content-Type: multipart/alternative;\n boundary=\"b1\"\n\npreamble\n--b1\n"
      "Content-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: quoted-printable\n\n"
      "Gr=C3=BC=C3=9Fe\n--b1x\nstill the text\n--b1\nContent-Type: text/html\n"
      "Content-Transfer-Encoding: base64\n\nPHA+\n--b1--  \nepilogue\n";
  // A body ends before its last line end, both ahead of a boundary and at the end of the mail:
  // "a=3Db\n" gives "a=3Db". Leaves without one of the two encodings are not listed. Where a
  // problem is named, the expected bodies are empty, even if one part looks complete, as in the
  // mail without a closing boundary.
  const std::vector<TStructureCase> cases = {
      {"one part", "Subject: x\nContent-Transfer-Encoding: Quoted-Printable\n\na=3Db\n",
       {"q:a=3Db"}, ""},
      {"no encoding", "Subject: x\n\nplain\n", {}, ""},
      {"no header at all", "just text\n--b1\n", {}, ""},
      {"alternative, folded boundary, a longer line is no boundary", alt,
       {"q:Gr=C3=BC=C3=9Fe\n--b1x\nstill the text", "b:PHA+"}, ""},
      {"CR LF", "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
                "Content-Transfer-Encoding: base64\r\n\r\nQUJD\r\n--b--\r\n",
       {"b:QUJD"}, ""},
      {"nested, an attachment, a forwarded mail",
       "Content-Type: multipart/mixed; boundary=\"o\"\n\n--o\n"
       "Content-Type: application/pdf\nContent-Transfer-Encoding: base64\n\nJVBE\n--o\n"
       "Content-Type: message/rfc822\n\nSubject: inner\nContent-Type: multipart/alternative; "
       "boundary=i\n\n--i\nContent-Type: text/plain\nContent-Transfer-Encoding: base64\n\nSGk=\n"
       "--i--\n\n--o--\n",
       {"b:!JVBE", "b:SGk="}, ""},
      {"a boundary that is not in the body",
       "Content-Type: multipart/mixed; boundary=\"missing\"\n\n--other\n\nx\n--other--\n", {},
       "boundary"},
      {"no closing boundary",
       "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Transfer-Encoding: base64\n\nQQ==\n",
       {}, "closing"},
      {"a multipart without a boundary", "Content-Type: multipart/mixed\n\n--b\n", {}, "boundary"},
      {"a boundary in parameter continuations",
       "Content-Type: multipart/mixed; boundary*0=\"a\"; boundary*1=\"b\"\n\n--ab\n--ab--\n", {},
       "boundary"},
      {"a part without a header",
       "Content-Type: multipart/mixed; boundary=b\n\n--b\nno header here\n--b--\n", {}, "header"},
  };
  for (const TStructureCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const TMimeStructure s = ReadMimeStructure(c.Mail);
    std::vector<std::string> bodies;
    for (const TEncodedLeaf& leaf : s.Leaves) bodies.push_back(Described(c.Mail, leaf));
    // Compared for the refused mails as well, so a problem may not come with leaves.
    EXPECT_EQ(bodies, c.Bodies);
    // Needs a branch of its own, because searching for an empty word succeeds in any string and
    // would let an unexpected problem pass.
    if (c.Problem.empty()) {
      EXPECT_EQ(s.Problem, "");
    } else {
      EXPECT_NE(s.Problem.find(c.Problem), std::string::npos) << s.Problem;
    }
  }
}

TEST(MimeStructure, NestingBeyondAnyMailProgramIsNotRead) {
  std::string mail;
  // Each level opens one part whose header names the next boundary, so b0 holds b1 and so on down
  // to b19.
  for (int k = 0; k < 20; ++k)
    mail += "Content-Type: multipart/mixed; boundary=b" + std::to_string(k) + "\n\n--b" +
            std::to_string(k) + "\n";
  EXPECT_NE(ReadMimeStructure(mail).Problem, "");
}

// Problem is a word to look for in the message. When Text and Problem are both empty, some problem
// is expected but its wording is not checked.
struct TDecodeCase {
  TPartEncoding Encoding;
  std::string Body, Charset, Text, Problem;
};

TEST(DecodeBody, DecodesAsMailProgramsEncodeAndRefusesTheRest) {
  constexpr auto Q = TPartEncoding::QuotedPrintable, B = TPartEncoding::Base64;
  // The first row combines several rules: =3D and =3d both become '=', a '=' at the line end joins
  // two lines, blanks at a line end are dropped, and each line keeps its own LF or CR LF. In
  // base64 the first line sets the length and the last may be shorter: 4 then 8 characters is
  // refused, 8 then 4 is accepted.
  const std::vector<TDecodeCase> cases = {
      {Q, "a=3Db=\nc  \n=3d\r\nend", "utf-8", "a=bc\n=\r\nend", ""},
      {Q, "soft=  \nbreak\n", "", "softbreak\n", ""},
      {Q, "bad =G1\n", "", "", "hex"},
      {Q, "cut =4", "", "", "cut short"},
      {Q, "x\n", "utf-16le", "", "utf-16le"},
      {Q, "nul =00\n", "", "", "NUL"},
      {B, "SGVs\nbG8=\n\n", "", "Hello", ""},
      {B, "SGVsbG8h\r\nSGk=", "", "Hello!Hi", ""},
      {B, "SGVs\nbG8gd29y\nbGQ=\n", "", "", "one length"},
      {B, "SGk=\nSGk=\n", "", "", ""},  // the first short line is the length: padding mid-way
      {B, "SG!=\n", "", "", "character"},
      {B, "SGV\n", "", "", "cut short"},
      {B, "\nSGk=\n", "", "", "start"},
  };
  for (const TDecodeCase& c : cases) {
    SCOPED_TRACE(c.Body);
    const TDecodedBody d = DecodeBody(c.Body, c.Encoding, c.Charset);
    if (c.Problem.empty() && c.Text.empty()) {
      EXPECT_NE(d.Problem, "");
      continue;
    }
    // For a refused body this checks that no partly decoded text is handed out.
    EXPECT_EQ(d.Text, c.Text);
    if (c.Problem.empty()) {
      EXPECT_EQ(d.Problem, "");
    } else {
      EXPECT_NE(d.Problem.find(c.Problem), std::string::npos) << d.Problem;
    }
  }
}

TEST(EncodeEditedBody, QuotedPrintableRewritesOnlyTheEditedLines) {
  const std::string body = "Gr=C3=BC=C3=9Fe, ein langer Satz mit weichem Umbruch am Ende der Zei=\n"
                           "le\n-----BEGIN PGP MESSAGE-----\n\nold=3D=3D\n-----END PGP MESSAGE-----\n"
                           "Tsch=C3=BCss  \n";
  const TDecodedBody d = DecodeBody(body, TPartEncoding::QuotedPrintable, "utf-8");
  ASSERT_EQ(d.Problem, "");
  // These are offsets into the decoded text, where the soft break in "Zei=" is already gone, so
  // they do not match positions in body.
  const size_t begin = d.Text.find("-----BEGIN"), end = d.Text.find("Tsch");
  ASSERT_TRUE(EditFits(d, TPartEncoding::QuotedPrintable, begin, end));
  // One character further on, the edit would start in the middle of a line, and it does not fit.
  EXPECT_FALSE(EditFits(d, TPartEncoding::QuotedPrintable, begin + 1, end));
  // Each line tests one encoding rule. The 70 x and "==" become 70 + 2 * 3 = 76 characters,
  // exactly the longest line allowed. The others have a '=' at the line start, a leading "From "
  // and a blank at the line end.
  const std::string armour = "-----BEGIN PGP MESSAGE-----\n\n" + std::string(70, 'x') +
                             "==\n=ABCD\n-----END PGP MESSAGE-----\nFrom here, trailing \n";
  const std::string out =
      EncodeEditedBody(body, TPartEncoding::QuotedPrintable, d, {{begin, end, armour}});
  // The old soft break has to survive here, which shows that the lines before the edit are copied
  // and not encoded anew.
  EXPECT_TRUE(out.starts_with(body.substr(0, body.find("-----BEGIN")))) << out;
  // Decoding drops these two blanks, so they can only come from the old body.
  EXPECT_TRUE(out.ends_with("Tsch=C3=BCss  \n")) << out;
  EXPECT_NE(out.find("=3DABCD\n"), std::string::npos) << out;
  EXPECT_NE(out.find("=46rom here, trailing=20\n"), std::string::npos) << out;
  size_t lineStart = 0;
  // Measures each line without its LF; a soft break's '=' counts towards the 76.
  for (size_t at; (at = out.find('\n', lineStart)) != std::string::npos; lineStart = at + 1)
    EXPECT_LE(at - lineStart, 76u) << out.substr(lineStart, at - lineStart);
  // Decoding the result has to give the old text with just the edited range exchanged.
  const TDecodedBody again = DecodeBody(out, TPartEncoding::QuotedPrintable, "utf-8");
  EXPECT_EQ(again.Text, d.Text.substr(0, begin) + armour + d.Text.substr(end));
}

TEST(EncodeEditedBody, Base64KeepsTheLinesBeforeTheEditAndItsLayout) {
  std::string text;
  for (int k = 0; k < 40; ++k) text += "line " + std::to_string(k) + " of the letter\r\n";
  // The body as a mail program writes it: 76 characters a line, CR LF, a blank line after.
  auto encode = [](const std::string& t) {
    // An empty edit at offset 0 of an empty body makes the encoder write the whole text in the
    // layout set here.
    TDecodedBody empty;
    empty.LineLength = 76;
    empty.LineEnd = "\r\n";
    empty.Text = t;
    return EncodeEditedBody("", TPartEncoding::Base64, empty, {{0, 0, ""}}) + "\r\n\r\n";
  };
  const std::string body = encode(text);
  const TDecodedBody d = DecodeBody(body, TPartEncoding::Base64, "");
  ASSERT_EQ(d.Problem, "");
  ASSERT_EQ(d.Text, text);
  const size_t begin = text.find("line 20"), end = text.find("line 22");
  const std::string out =
      EncodeEditedBody(body, TPartEncoding::Base64, d, {{begin, end, "NEW\r\n"}});
  const std::string edited = text.substr(0, begin) + "NEW\r\n" + text.substr(end);
  EXPECT_EQ(DecodeBody(out, TPartEncoding::Base64, "").Text, edited);
  EXPECT_EQ(out, encode(edited));
  // A line of 76 characters carries 57 bytes and takes 78 with CR LF. Here begin is 450, so 450 /
  // 57 = 7 whole lines, or 546 characters, lie before the edit and must stay the same.
  const size_t kept = begin / 57 * 78;
  EXPECT_EQ(out.substr(0, kept), body.substr(0, kept));
  EXPECT_TRUE(out.ends_with("\r\n\r\n"));
}

}  // namespace
}  // namespace cm
