// The few things a repair needs of a mail's MIME structure: where the bodies of its parts sent
// quoted-printable or base64 lie, their decoding, and their encoding back with every other byte
// kept. Not a MIME library: nothing is re-serialised, only byte ranges are read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace cm {

enum class TPartEncoding : uint8_t { QuotedPrintable, Base64 };

// Returns "quoted-printable" or "base64".
const char* PartEncodingName(TPartEncoding encoding);

// A leaf part of a mail whose body is sent in one of the two encodings: its body's byte range in
// the bytes read (from the first byte after the empty line that ends its header up to the line
// end before the next boundary line or the mail's end), and whether its type is one that can
// hold an inline armour (text/*, application/pgp*, or no type: plain text).
struct TEncodedLeaf {
  uint64_t BodyBegin = 0;
  uint64_t BodyEnd = 0;
  TPartEncoding Encoding = TPartEncoding::QuotedPrintable;
  bool TextLike = false;
  std::string Charset;  // lower case; empty when none was declared
};

// What ReadMimeStructure found in one mail.
struct TMimeStructure {
  std::vector<TEncodedLeaf> Leaves;  // in file order
  // Translated: why the structure cannot be read with confidence (a boundary that is not
  // there, a part nested too deep); then Leaves is empty. "" when it was read.
  std::string Problem;
};

// Where the bytes of one mail come from: all of them in memory, or a file that is read only
// where the reader looks (headers and boundary lines, never the bodies of the parts).
class TMimeSource {
 public:
  virtual ~TMimeSource() = default;
  virtual uint64_t Size() const = 0;
  // Returns the bytes [from, from + n), fewer at the end; valid until the next call.
  virtual std::string_view Bytes(uint64_t from, size_t n) = 0;
  // Returns the offsets of the lines that begin with "--", in order: where boundaries may be.
  virtual const std::vector<uint64_t>& DashLines() = 0;
};

// Reads the MIME structure of one mail: its header block from its first byte (no separator
// line), multiparts by their boundaries, forwarded message/rfc822 parts. A mail that does not
// begin with a header field has no structure to read (no leaves, no problem).
TMimeStructure ReadMimeStructure(TMimeSource& mail);
TMimeStructure ReadMimeStructure(std::string_view mail);

// A body decoded, with what its encoding back needs.
struct TDecodedBody {
  std::string Text;
  // Quoted-printable: for each line of Text that starts after a hard line break (and for the
  // text's end), its offset in Text and the offset of its encoded line in the body.
  std::vector<std::pair<uint64_t, uint64_t>> LineStarts;
  // Base64: the length of its lines, their line end, and where the last one's characters end
  // (what follows is kept as it is).
  size_t LineLength = 0;
  std::string LineEnd;
  uint64_t DataEnd = 0;
  // Translated: why the body cannot be decoded with confidence; "" when it was.
  std::string Problem;
};

// Decodes a body. Quoted-printable: "=XX" (either case) is the byte, "=" at a line's end joins
// the next line, blanks at a line's end go; hard line breaks stay as the body wrote them. Base64:
// lines of one length (the last may be shorter), the body's own alphabet only. Anything else,
// and a charset that is not ASCII-compatible (UTF-16, UTF-32, UTF-7), is a problem.
TDecodedBody DecodeBody(std::string_view body, TPartEncoding encoding, std::string_view charset);

// One change to a decoded body: Text[Begin, End) becomes Bytes. Begin and End are line starts
// after hard line breaks (or the text's end).
struct TBodyEdit {
  uint64_t Begin = 0;
  uint64_t End = 0;
  std::string Bytes;
};

// True when decoded text [begin, end) can be edited: quoted-printable needs both to be line
// starts after hard line breaks (a line break written "=0A" is none).
bool EditFits(const TDecodedBody& decoded, TPartEncoding encoding, uint64_t begin, uint64_t end);

// Returns the offset in the body of the encoded line that holds decoded offset `decoded`: for
// quoted-printable a line start of LineStarts (or the body's end), for base64 the start of the
// line of characters that encodes that byte.
uint64_t EncodedOffset(const TDecodedBody& decoded, TPartEncoding encoding, uint64_t at);

// Returns the body with the edits (in order, not overlapping) made to its decoded text, encoded
// back as it was: quoted-printable re-encodes only the edited lines (at most 76 characters a
// line, the body's line end); base64 keeps every line before the first edit's and writes the
// rest in lines of the body's length with its line end, then whatever followed its last line.
std::string EncodeEditedBody(std::string_view body, TPartEncoding encoding,
                             const TDecodedBody& decoded, const std::vector<TBodyEdit>& edits);

}  // namespace cm
