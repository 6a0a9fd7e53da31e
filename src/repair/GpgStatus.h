// What gpg's status lines say: the file name in the PLAINTEXT line, a decryption's verdict, a
// section's facts, the slices of a multi-file call.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace cm {

// Returns a copy of text with every `from` replaced by `to`.
std::string ReplaceChar(const std::string& text, char from, char to);

// Removes bytes <= 32 from the start of text, then cuts the field before the first delim (or
// the whole text) and that delimiter off text. Returns the field as a whole number (decimal,
// or hex after "$" or "0x"), or def when it is none.
int64_t CutNumberField(std::string& text, char delim, int64_t def);

// Returns the file name gpg reported in the "[GNUPG:] PLAINTEXT " line of statusLines, reduced
// to a plain name: %XX escapes decoded (a "%" without two hex digits becomes a blank), folder
// parts cut at the last "\", "/" or ":". Empty when there is no usable name: no PLAINTEXT line,
// no "[" after it, no name field, ".", "..", "enc.tmp" in any case, or a name that
// IsRefusedFileName refuses.
std::string EmbeddedName(const std::vector<std::string>& statusLines);

// What gpg's status lines, its result and its output file say about one decryption.
struct TDecryptVerdict {
  enum TKind {
    Decrypted,     // a complete plaintext: safe to encrypt again
    NotEncrypted,  // a signed-only message: nothing to re-encrypt, the section stays as it is
    Failed,        // anything else: the plaintext (if any) must not be used
  };
  TKind Kind = Failed;
  std::string Reason;  // translated, for Failed: gpg's reason in a few words
};

// Judges a decryption. runResult is the runner's result code (0 or exit code | ExitCodeFlag);
// plaintextSize the size of gpg's output file, -1 when there is none. A decryption counts only
// with DECRYPTION_OKAY, none of DECRYPTION_FAILED, BADMDC, ERROR, FAILURE and NODATA, a
// plaintext of the size PLAINTEXT_LENGTH gives, and exit code 0 or a non-zero code that a
// signature gpg could not verify explains (the sender's key is not in the key ring).
TDecryptVerdict JudgeDecryption(const std::vector<std::string>& statusLines, int32_t runResult,
                                int64_t plaintextSize);

// What one decryption's status lines tell about a section beside its verdict: the key IDs it is
// encrypted to, its signature and its embedded name.
struct TSectionFacts {
  std::vector<std::string> KeyIds;  // of the ENC_TO lines, in order, as gpg gives them
  enum TSignature { kNoSignature, kGood, kBad, kUnknownKey, kExpiredOrRevoked };
  TSignature Signature = kNoSignature;
  std::string Signer;        // the user ID of a good or bad signature, else the key ID
  std::string EmbeddedName;  // the name field of the PLAINTEXT line, %XX decoded; may be empty
};
TSectionFacts SectionFacts(const std::vector<std::string>& statusLines);

// Returns true when the status lines of `gpg --unwrap -d` say that the encryption layer came
// off whole: DECRYPTION_OKAY, and none of DECRYPTION_FAILED, BADMDC, ERROR, FAILURE, NODATA.
bool UnwrappedInStatus(const std::vector<std::string>& statusLines);

// Returns the arguments of the PLAINTEXT line (format, date, name as gpg gives them), "" when
// there is none.
std::string PlaintextFields(const std::vector<std::string>& statusLines);

// Returns true when keyIds (a section's ENC_TO) are exactly the recipients' keys: each one an
// encryption key of a recipient, and each recipient among them.
bool EncryptedForExactly(const std::vector<std::string>& keyIds,
                         const std::vector<std::vector<std::string>>& recipientKeyIds);

// Splits the status lines of one of gpg's multi-file calls (--decrypt-files, --encrypt-files)
// into the lines of each file: (*perFile)[k] are the lines of the bracket whose FILE_START names
// names[k] exactly as it was given to gpg, wherever that bracket comes. Returns false unless each
// name has exactly one bracket of "FILE_START" and "FILE_DONE", one after the other, with nothing
// outside them and no bracket for another name.
[[nodiscard]] bool SplitPerFile(const std::vector<std::string>& statusLines,
                                const std::vector<std::string>& names,
                                std::vector<std::vector<std::string>>* perFile);

// Returns true when the status lines of one file of --encrypt-files say that it was encrypted:
// BEGIN_ENCRYPTION, then END_ENCRYPTION, and no INV_RECP, FAILURE or ERROR.
bool EncryptedInStatus(const std::vector<std::string>& statusLines);

// Returns the CRC-24 of bytes as OpenPGP's armour checksum has it.
uint32_t Crc24(std::string_view bytes);

// Returns true when bytes are one complete ASCII armour of an OpenPGP message: the BEGIN line
// first, the END line last (blank lines around them aside), optional "Key: value" headers, a
// blank line, a body of base64 that decodes to the start of an OpenPGP packet, then the
// "=XXXX" line whose CRC-24 matches the decoded body, and no other marker.
bool IsCompleteArmour(std::string_view bytes);
// As IsCompleteArmour, and sets *body to the decoded packets.
[[nodiscard]] bool DecodeArmour(std::string_view bytes, std::string* body);

// Reads whom a complete armour is encrypted for from its own packets, as `gpg --list-only`
// would list them (its ENC_TO key IDs, 16 upper-case hex digits each, in order), without a gpg
// call: the public-key encrypted session keys before the encrypted data. Returns false when the
// armour is not complete, holds no such key or anything else before the encrypted data.
[[nodiscard]] bool ArmourRecipients(std::string_view armour, std::vector<std::string>* keyIds);

// Returns the key IDs of keyIds that belong to none of the recipients, each once, in order.
std::vector<std::string> KeysBeyond(const std::vector<std::string>& keyIds,
                                    const std::vector<std::vector<std::string>>& recipientKeyIds);

// Returns true when a new section's key IDs are those asked for: each recipient among them, and
// every other one among addedKeyIds (the keys gpg adds by its configuration, known beforehand).
bool AddressedAsAsked(const std::vector<std::string>& keyIds,
                      const std::vector<std::vector<std::string>>& recipientKeyIds,
                      const std::vector<std::string>& addedKeyIds);

}  // namespace cm
