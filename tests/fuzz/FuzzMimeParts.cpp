// Fuzz target: the MIME structure reader, the two transfer encodings and the scan's look inside
// mail parts. Checks that leaves lie in order inside the bytes, that a decoded body encodes back
// to itself unedited and to the same text when edited with its own text, and that the scan's
// result does not depend on how the bytes are cut into pieces.
#include <cstdint>
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "repair/MailScan.h"
#include "repair/MimeParts.h"

namespace {

void CheckLeaf(std::string_view mail, const cm::TEncodedLeaf& leaf) {
  const std::string_view body = mail.substr(leaf.BodyBegin, leaf.BodyEnd - leaf.BodyBegin);
  const cm::TDecodedBody d = cm::DecodeBody(body, leaf.Encoding, leaf.Charset);
  if (!d.Problem.empty()) return;
  FUZZ_CHECK(cm::EncodeEditedBody(body, leaf.Encoding, d, {}) == body);
  if (d.Text.empty()) return;
  uint64_t begin = 0, end = d.Text.size();
  if (leaf.Encoding == cm::TPartEncoding::QuotedPrintable) {
    begin = d.LineStarts.front().first;
    end = d.LineStarts.back().first;
  }
  FUZZ_CHECK(cm::EditFits(d, leaf.Encoding, begin, end));
  const std::string same(d.Text.substr(begin, end - begin));
  const std::string out = cm::EncodeEditedBody(body, leaf.Encoding, d, {{begin, end, same}});
  const cm::TDecodedBody again = cm::DecodeBody(out, leaf.Encoding, leaf.Charset);
  FUZZ_CHECK(again.Problem.empty());
  FUZZ_CHECK(again.Text == d.Text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const cm::TMimeStructure s = cm::ReadMimeStructure(bytes);
  uint64_t last = 0;
  for (const cm::TEncodedLeaf& leaf : s.Leaves) {
    FUZZ_CHECK(last <= leaf.BodyBegin && leaf.BodyBegin <= leaf.BodyEnd && leaf.BodyEnd <= size);
    last = leaf.BodyEnd;
    CheckLeaf(bytes, leaf);
  }
  FUZZ_CHECK(s.Problem.empty() || s.Leaves.empty());

  const cm::TMailIndex whole = cm::ScanMailBytes(bytes), cut = cm::ScanMailBytes(bytes, 5);
  FUZZ_CHECK(whole.Sections == cut.Sections);
  FUZZ_CHECK(whole.Parts == cut.Parts);
  FUZZ_CHECK(whole.Unread.size() == cut.Unread.size());
  for (const cm::TSectionSpan& sec : whole.Sections) {
    FUZZ_CHECK(sec.BeginOffset < sec.EndOffset && sec.EndOffset <= size);
    if (sec.Part >= 0) FUZZ_CHECK(sec.PartBegin < sec.PartEnd);
  }
  return 0;
}
